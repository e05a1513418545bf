// Writes the seed corpus of the timeline fuzzer into the given folder.
#include <cstdio>
#include <string>

#include "fuzz/seed_file.h"

// The folder must already exist, because WriteSeed opens files with fopen, which creates no
// directories.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const std::string dir = std::string(argv[1]) + "/";
    // The texts are std::string so that a seed can hold a zero byte: the explicit length 14 covers
    // the 11 characters of "0 play idle" plus three raw bytes, where a plain C string would end at
    // the zero.
    const std::pair<const char*, std::string> seeds[] = {
        {"demo",
         "# the demo\n0    play idle\n1    fadein walk 500\n1    fadeout idle 500\n2    fadein wave 400   # upper "
         "body\n"
         "3.4  fadeout wave 400\n4    fadeout walk 600\n4    fadein idle 600\n"},
        {"every_operation",
         "0 play 0\n0.5s add 1\n500ms fadein walk.x 0.5s\n1 stop walk\n1 fadeout 1 400ms\n2 cut \"Idle Loop\"\n"
         "2 speed 0 -0.5\n2 weight 0 0.75\n3 goto 0 12\n3 pause 0\n3 resume 0\n4 timescale 2\n"},
        {"line_ends",
         "\xEF\xBB\xBF"
         "0 play walk\r1 play wave\r\n\r\n2 play 3\n"},
        {"mistakes", "x play walk\n1 jump walk\n1 play \"open\n1 play 2\n1 play idle loop\n-1 play walk\n"},
        {"binary", std::string("0 play idle\0\x01\x02", 14)},
    };
    bool ok = true;
    // A failed write clears ok but does not stop the loop, so the remaining seeds are still
    // written.
    for (const auto& [name, text] : seeds)
        ok &= WriteSeed(dir + name, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    return ok ? 0 : 1;
}
