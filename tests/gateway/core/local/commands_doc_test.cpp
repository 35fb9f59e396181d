// docs/commands.md as a script: every example request of the reference goes, in the document's order, to
// the port its block names on the built ZvorMG program (with the RTSP test camera behind "cam-1"), and
// every answer it shows must come, compared member by member and in the order the reference writes the
// members. The reference must also have a section for every command the two local endpoints handle.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "fixtures/gateway_program.h"
#include "fixtures/loopback_peers.h"
#include "platform/process.h"
#include "rtsp_camera_process.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

enum class Port { Config, Signal };

const char* portName(Port p) {
    return p == Port::Config ? "configuration" : "signalling";
}

struct Step {
    std::string request;
    std::vector<std::string> answers;  // empty: no answer may come
};

struct Example {
    Port port = Port::Config;
    int line = 0;
    // Sent again, answers and all, until they match: for a state the gateway reaches on its own time.
    bool retry = false;
    std::vector<Step> steps;
};

struct Reference {
    std::map<Port, std::set<std::string>> sections;
    std::vector<Example> examples;
    std::vector<std::string> errors;
};

std::string source(const std::string& relative) {
    return testutil::readFile(std::string(ZVMG_SOURCE_DIR) + "/" + relative);
}

// Command sections ("### "cmd"") under the heading of their port, example blocks ("```udp config" /
// "```udp signal") with their "> request" and "< answer" lines, and the "<!-- test: retry -->" marks.
Reference readReference(const std::string& text) {
    Reference ref;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    std::optional<Port> section;
    bool retryNext = false;
    Example* block = nullptr;
    auto error = [&](const std::string& what) {
        ref.errors.push_back("docs/commands.md:" + std::to_string(number) + ": " + what);
    };
    const std::regex sectionHeading(R"re(^### "(\w+)"\s*$)re");
    while (std::getline(in, line)) {
        ++number;
        if (block) {
            if (line == "```") {
                if (block->steps.empty()) error("example block without a request");
                block = nullptr;
            } else if (line.rfind("> ", 0) == 0) {
                block->steps.push_back({line.substr(2), {}});
            } else if (line.rfind("< ", 0) == 0) {
                if (block->steps.empty())
                    error("answer before any request");
                else if (line != "< (no answer)")
                    block->steps.back().answers.push_back(line.substr(2));
            } else if (!line.empty()) {
                error("neither a request nor an answer: " + line);
            }
            continue;
        }
        if (line.rfind("## ", 0) == 0) {
            section.reset();
            if (line.find("`local_config_port_udp`") != std::string::npos) section = Port::Config;
            if (line.find("`local_signal_port_udp`") != std::string::npos) section = Port::Signal;
        } else if (std::smatch m; std::regex_match(line, m, sectionHeading)) {
            if (!section)
                error("command section outside a port's chapter");
            else if (!ref.sections[*section].insert(m[1]).second)
                error("second section of " + m[1].str());
        } else if (line == "<!-- test: retry -->") {
            retryNext = true;
        } else if (line.rfind("```udp", 0) == 0) {
            Example e;
            e.line = number;
            e.retry = std::exchange(retryNext, false);
            if (line == "```udp config")
                e.port = Port::Config;
            else if (line == "```udp signal")
                e.port = Port::Signal;
            else
                error("unknown example block " + line);
            ref.examples.push_back(e);
            block = &ref.examples.back();
        }
    }
    if (block) error("example block not closed");
    if (retryNext) error("retry mark without a block after it");
    return ref;
}

// The commands the endpoints' code tells apart.
std::set<std::string> handledCommands(const std::string& code) {
    std::set<std::string> out;
    const std::regex compare(R"re(cmd == "(\w+)")re");
    for (std::sregex_iterator it(code.begin(), code.end(), compare), end; it != end; ++it)
        out.insert((*it)[1]);
    return out;
}

Json::Value parseJson(const std::string& text, bool* ok) {
    Json::CharReaderBuilder b;
    Json::CharReaderBuilder::strictMode(&b.settings_);
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    Json::Value v;
    std::string err;
    *ok = r->parse(text.data(), text.data() + text.size(), &v, &err);
    return v;
}

// `pattern` with each "{{...}}" standing for any text.
bool matchesPattern(const std::string& pattern, const std::string& text) {
    std::string re;
    for (std::size_t i = 0; i < pattern.size();) {
        if (pattern.compare(i, 2, "{{") == 0) {
            const std::size_t close = pattern.find("}}", i);
            if (close != std::string::npos) {
                re += R"([\s\S]*)";
                i = close + 2;
                continue;
            }
        }
        if (std::string("\\^$.|?*+()[]{}").find(pattern[i]) != std::string::npos) re += '\\';
        re += pattern[i++];
    }
    return std::regex_match(text, std::regex(re));
}

// Member by member; strings as patterns.
bool sameJson(const Json::Value& expected, const Json::Value& actual) {
    if (expected.isString())
        return actual.isString() && matchesPattern(expected.asString(), actual.asString());
    if (expected.isObject()) {
        if (!actual.isObject() || expected.getMemberNames() != actual.getMemberNames()) return false;
        for (const std::string& name : expected.getMemberNames())
            if (!sameJson(expected[name], actual[name])) return false;
        return true;
    }
    if (expected.isArray()) {
        if (!actual.isArray() || expected.size() != actual.size()) return false;
        for (Json::ArrayIndex i = 0; i < expected.size(); ++i)
            if (!sameJson(expected[i], actual[i])) return false;
        return true;
    }
    return expected == actual;
}

// The member names of every object of a JSON text, object by object in the order their braces open,
// each in the order the text writes them ("{cmd,msgId,data}"). The parsed values forget that order, and
// peers read the answers byte for byte.
std::vector<std::string> memberOrder(const std::string& text) {
    std::vector<std::string> out;
    std::vector<std::size_t> open;  // per open object or array: its entry in `out`, npos for an array
    bool keyNext = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            std::size_t end = i + 1;
            while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
            if (keyNext) {
                std::string& members = out[open.back()];
                members += (members.size() > 1 ? "," : "") + text.substr(i + 1, end - i - 1);
            }
            keyNext = false;
            i = end;
        } else if (c == '{') {
            open.push_back(out.size());
            out.emplace_back("{");
            keyNext = true;
        } else if (c == '[') {
            open.push_back(std::string::npos);
        } else if (c == '}' || c == ']') {
            if (!open.empty() && open.back() != std::string::npos) out[open.back()] += "}";
            if (!open.empty()) open.pop_back();
        } else if (c == ',') {
            keyNext = !open.empty() && open.back() != std::string::npos;
        }
    }
    return out;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string s;
    for (const std::string& p : parts) s += p + " ";
    return s;
}

// "" when `actual` is the answer `expected` shows: member by member, each object's members in the
// order shown; else what differs.
std::string answerDiff(const std::string& expected, const std::string& actual) {
    bool expectedJson = false, actualJson = false;
    Json::Value e = parseJson(expected, &expectedJson);
    if (!expectedJson) return matchesPattern(expected, actual) ? "" : "a different text";
    Json::Value a = parseJson(actual, &actualJson);
    if (!actualJson || !sameJson(e, a)) return "different members or values";
    if (memberOrder(expected) != memberOrder(actual))
        return "members in another order: expected " + joined(memberOrder(expected)) + "got " +
               joined(memberOrder(actual));
    return "";
}

// A TCP port of 127.0.0.1 that refuses connections while this object lives (bound, not listening).
class ClosedTcpPort {
  public:
    ClosedTcpPort() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~ClosedTcpPort() {
        if (fd_ >= 0) close(fd_);
    }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// What the comparison with a shown answer takes and what it refuses.
TEST(CommandsReference, AnswersMatchMemberByMemberInTheShownOrder) {
    struct Case {
        const char* expected;
        const char* actual;
        bool same;
    } cases[] = {
        {R"({"cmd":"a","resultCode":0})", R"({"cmd":"a","resultCode":0})", true},
        {R"({"cmd":"a","resultCode":0})", R"({ "cmd" : "a", "resultCode" : 0 })", true},
        {R"({"cmd":"a","resultCode":0})", R"({"resultCode":0,"cmd":"a"})", false},
        {R"({"cmd":"a","data":[{"x":"1","y":"2"}]})", R"({"cmd":"a","data":[{"y":"2","x":"1"}]})", false},
        {R"({"cmd":"a","data":[{"x":"{{any}}"}],"n":1})", R"({"cmd":"a","data":[{"x":"q\",}"}],"n":1})",
         true},
        {R"({"cmd":"a","data":[{"x":"1"}],"n":1})", R"({"cmd":"a","n":1,"data":[{"x":"1"}]})", false},
        {R"({"cmd":"a","resultCode":0})", R"({"cmd":"a","resultCode":1})", false},
        {R"({"cmd":"a"})", R"({"cmd":"a","more":1})", false},
        {"{msgId:7,cmd:heartBeat,msgType:resp", "{msgId:7,cmd:heartBeat,msgType:resp", true},
        {"{msgId:7,cmd:heartBeat,msgType:resp", "{cmd:heartBeat,msgId:7,msgType:resp", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(answerDiff(c.expected, c.actual).empty(), c.same) << c.expected << " / " << c.actual;
}

TEST(CommandsReference, HasASectionForEveryHandledCommand) {
    Reference ref = readReference(source("docs/commands.md"));
    for (const std::string& e : ref.errors) ADD_FAILURE() << e;
    const std::map<Port, std::set<std::string>> handled = {
        {Port::Config, handledCommands(source("gateway/core/local/local_config.cpp"))},
        {Port::Signal, handledCommands(source("gateway/core/local/local_signal.cpp"))},
    };
    for (const auto& [port, commands] : handled) {
        ASSERT_FALSE(commands.empty()) << "no command found in the " << portName(port) << " endpoint's code";
        EXPECT_EQ(ref.sections[port], commands) << "sections of the " << portName(port) << " port";
        // Each section shows at least one request of its command, sent to its port.
        std::set<std::string> shown;
        for (const Example& e : ref.examples) {
            if (e.port != port) continue;
            for (const Step& s : e.steps) {
                bool ok = false;
                Json::Value v =
                    parseJson(std::regex_replace(s.request, std::regex(R"(\{\{[^}]*\}\})"), "1"), &ok);
                if (ok && v.isObject()) shown.insert(v["cmd"].asString());
            }
        }
        for (const std::string& cmd : commands)
            EXPECT_TRUE(shown.count(cmd)) << cmd << " has no example on the " << portName(port) << " port";
    }
}

// Environment of the gateway program, taken back when the test ends.
class ProgramEnv {
  public:
    ~ProgramEnv() {
        for (const std::string& name : names_) unsetenv(name.c_str());
    }
    void set(const std::string& name, int value) {
        setenv(name.c_str(), std::to_string(value).c_str(), 1);
        names_.push_back(name);
    }

  private:
    std::vector<std::string> names_;
};

class CommandsReferenceProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(camera_.start());
        configPort_ = freeUdpPort();
        signalPort_ = freeUdpPort();
        // Recording asks for the cameras' main streams every second, so "cam-1" soon has footage.
        testutil::writeFile(
            program_.dir().file("cfg.ini"),
            "[local_config_port]\nlocal_config_port_udp=" + std::to_string(configPort_) +
                "\n[local_signal_port]\nlocal_signal_port_udp=" + std::to_string(signalPort_) +
                "\n[file_path_info]\nenable_record=1\nrecord_interval_time=1\n",
            0600);
        // Media answers come to the client's own port; the management platform's broker is a closed port.
        env_.set("ZVMG_LOCAL_REPLY_PORT", client_.port());
        env_.set("ZVMG_MQTT_PORT", noBroker_.port());
        gw_ = program_.run();
        ASSERT_GT(gw_.pid, 0);
        // A sanitizer build on a busy machine starts several times slower.
        ASSERT_TRUE(program_.waitStarted(0, 30s)) << program_.log();
    }
    void TearDown() override {
        // A test that stopped half-way leaves no gateway running.
        if (gw_.pid > 0 && kill(gw_.pid, SIGKILL) == 0) platform::waitChild(gw_);
    }
    static int freeUdpPort() {
        fixtures::UdpPeer p;
        return p.port();
    }

    std::string substitute(std::string text) const {
        const std::map<std::string, std::string> values = {
            {"{{camera port}}", std::to_string(camera_.port())},
            {"{{viewer port}}", std::to_string(viewer_.port())},
        };
        for (const auto& [name, value] : values)
            for (std::size_t at; (at = text.find(name)) != std::string::npos;)
                text.replace(at, name.size(), value);
        return text;
    }

    // Runs one block; "" when every answer came as shown, else what differed.
    std::string run(const Example& e) {
        const int port = e.port == Port::Config ? configPort_ : signalPort_;
        for (const Step& s : e.steps) {
            const std::string request = substitute(s.request);
            if (request.find("{{") != std::string::npos) return "no value for a placeholder in " + request;
            if (!client_.sendTo(port, request)) return "could not send " + request;
            for (const std::string& expected : s.answers) {
                std::string got;
                if (!client_.receive(got, 10000)) return "no answer to " + request + "\nexpected " + expected;
                if (std::string diff = answerDiff(expected, got); !diff.empty())
                    return "answer to " + request + " (" + diff + ")\nexpected " + expected + "\ngot      " +
                           got;
            }
            if (s.answers.empty()) {
                std::string got;
                if (client_.receive(got, 500)) return "unexpected answer to " + request + ": " + got;
            }
        }
        return "";
    }

    platform::Child gw_;
    fixtures::GatewayProgram program_;
    fixture::RtspCamera camera_;
    fixtures::UdpPeer client_;
    // Takes the live view's RTP.
    fixtures::UdpPeer viewer_;
    ClosedTcpPort noBroker_;
    ProgramEnv env_;
    int configPort_ = 0, signalPort_ = 0;
};

TEST_F(CommandsReferenceProgram, EveryExampleGetsItsDocumentedAnswer) {
    Reference ref = readReference(source("docs/commands.md"));
    ASSERT_TRUE(ref.errors.empty()) << ref.errors.front();
    ASSERT_FALSE(ref.examples.empty());
    for (const Example& e : ref.examples) {
        std::string diff = run(e);
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!diff.empty() && e.retry && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(200ms);
            std::string stale;
            while (client_.receive(stale, 0)) {
            }
            diff = run(e);
        }
        ASSERT_EQ(diff, "") << "example of docs/commands.md line " << e.line;
    }
    kill(gw_.pid, SIGTERM);
    EXPECT_EQ(platform::waitChild(gw_), 0);
    gw_.pid = 0;
}

}  // namespace
