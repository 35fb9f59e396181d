// Stands in for a watched program (the upload service until it exists, or a gateway that ignores its
// stop): it runs until it is killed. With ZVMG_STANDIN_IGNORE_TERM set it ignores SIGTERM.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

int main() {
    if (std::getenv("ZVMG_STANDIN_IGNORE_TERM")) signal(SIGTERM, SIG_IGN);
    for (;;) pause();
}
