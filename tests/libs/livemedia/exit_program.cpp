// A program that returns from main while its relay sessions reconnect. It logs in a session for each id
// by the relay's name ("name:port"), prints "LOGGED IN", waits until the relay is gone (every session
// logged out), prints "RETURNING" and returns from main without ending the sessions, so their loops go
// on reconnecting (a look-up of the name at each attempt) while the process exits. Its standard error
// goes to its standard output, where the test reads what a sanitizer reports.
//
//   livemedia_exit_program <name:port> <password> <id>...

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "livemedia/pg_live.h"

namespace {

using namespace std::chrono_literals;

// One of the program's objects that takes its time at exit (as a log flushed to a slow disk would):
// made before main, it goes after everything made later, and meanwhile the loops go round (an attempt
// every 4 s at most).
struct SlowAtExit {
    ~SlowAtExit() { std::this_thread::sleep_for(5s); }
} g_slowAtExit;

class Session final : public IPGCppLiveEvent {
  public:
    void onEvent(const CPGCPPString& action, const CPGCPPString& data, const CPGCPPString&) override {
        if (std::strcmp(action.CStr(), "Login") == 0 && std::strcmp(data.CStr(), "0") == 0) loggedIn = true;
        if (std::strcmp(action.CStr(), "Logout") == 0) loggedOut = true;
    }
    std::atomic<bool> loggedIn{false}, loggedOut{false};
    CPGCppLive live;
};

// Never ended: the sessions are still there while the process exits.
std::vector<Session*>* g_sessions = new std::vector<Session*>;

template <class F>
bool waitFor(F done, std::chrono::seconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!done())
        if (std::chrono::steady_clock::now() >= until)
            return false;
        else
            std::this_thread::sleep_for(50ms);
    return true;
}

bool all(std::atomic<bool> Session::*flag) {
    for (Session* s : *g_sessions)
        if (!(s->*flag)) return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    dup2(STDOUT_FILENO, STDERR_FILENO);
    if (argc < 4) {
        std::printf("usage: %s <name:port> <password> <id>...\n", argv[0]);
        return 2;
    }
    for (int k = 3; k < argc; ++k) {
        auto* s = new Session;
        g_sessions->push_back(s);
        s->live.SetEventProc(s);
        if (s->live.InitializeEx(0, argv[k], argv[2], argv[1], "", 1,
                                 "(VideoOutExtCmp){1}(AudioInExternal){1}(AudioOutExternal){1}",
                                 "(Code){3}(ViewID){7}", "(MicNo){7}(SpeakerNo){7}") == 0) {
            std::printf("LOGIN FAILED %s\n", argv[k]);
            return 3;
        }
    }
    if (!waitFor([] { return all(&Session::loggedIn); }, 10s)) {
        std::printf("NOT ALL LOGGED IN\n");
        return 4;
    }
    std::printf("LOGGED IN\n");
    std::fflush(stdout);
    if (!waitFor([] { return all(&Session::loggedOut); }, 15s)) {
        std::printf("NOT ALL LOGGED OUT\n");
        return 5;
    }
    std::printf("RETURNING\n");
    std::fflush(stdout);
    return 0;
}
