// Writes the BVH fuzzer's seed corpus: small files with every kind of joint
// and channel, in each layout the reader takes, and the sample character's
// motions as the writer writes them.
#include <cstdio>
#include <string>

#include "examples/sample/sample.h"
#include "fuzz/seed_file.h"
#include "host/ximport/bvh.h"
#include "host/ximport/formats.h"

namespace {

bool Write(const std::string& path, const std::string& bytes) {
    return WriteSeed(path, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// The search resumes after the inserted text, so turning "\n" into "\r\n" does not find its own
// "\n" again and loop forever. An empty `from` would match at every position and never end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Each motion row holds 15 values in the order the channels are declared: 6 for Pelvis, 4 for
// Slide, 3 for Lift, 2 for Twist, none for Still. In the second row Slide takes 1.5 80 -1 -100.
// Changing a CHANNELS line means changing every row.
const char* const kJoints = R"(HIERARCHY
ROOT Pelvis
{
	OFFSET 0 0.9 0
	CHANNELS 6 Xposition Yposition Zposition Zrotation Xrotation Yrotation
	JOINT Slide
	{
		OFFSET 0 4 0
		CHANNELS 4 Xposition Zrotation Zposition Xrotation
		JOINT Lift
		{
			OFFSET 2 0 1
			CHANNELS 3 Yposition Yrotation Xrotation
			End Site
			{
				OFFSET 0 3 0
			}
		}
	}
	JOINT Twist
	{
		OFFSET -2 1 0
		CHANNELS 2 Yrotation Zrotation
	}
	JOINT Still
	{
		OFFSET 1 -1 0
		CHANNELS 0
		End Site
		{
			OFFSET 0 -2 0.5
		}
	}
}
MOTION
Frames: 3
Frame Time: 0.0333333
0 0.9 0 0 0 0 0 0 0 0 0 0 0 0 0
0.5 1 -0.25 30 -45 60 1.5 80 -1 -100 2.5 170 -30 45 -60
-1e-3 +0.8 2 179.5 -89 95 -1 -170 2 95 -3 -10 179 -120 135
)";

// A row is A's three rotations, then B's one position: in 0 0 90 7, A's Zrotation is 90 and B's
// Yposition is 7.
const char* const kTwoRoots = R"(HIERARCHY
ROOT A
{
  OFFSET 1 2 3
  CHANNELS 3 Xrotation Yrotation Zrotation
}
ROOT B
{
  OFFSET 5 0 -1
  CHANNELS 1 Yposition
}
MOTION
Frames: 2
Frame Time: 0.0083333
0 0 90 7
90 0 0 9
)";

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    namespace xi = velmora::ximport;
    const std::string dir = std::string(argv[1]) + "/";
    // &= does not short-circuit, so after a failure the remaining seeds are still attempted and
    // the exit code is 1.
    bool ok = true;
    ok &= Write(dir + "joints.bvh", kJoints);
    // The same text behind a UTF-8 byte order mark.
    ok &= Write(dir + "joints_crlf.bvh", "\xEF\xBB\xBF" + Replace(kJoints, "\n", "\r\n"));
    ok &= Write(dir + "two_roots.bvh", kTwoRoots);
    const xi::Character walk = xi::CharacterFromDocument(velmora::sample::MakeWalk());
    for (const char* order : {"ZXY", "XYZ"}) {
        std::string text;
        ok &= static_cast<bool>(xi::WriteBvh(walk, 0, {order, 25}, text));
        ok &= Write(dir + "walk_" + order + ".bvh", text);
    }
    std::string rest;
    // -1 selects no animation, where 0 above selects the first.
    ok &= static_cast<bool>(xi::WriteBvh(walk, -1, {}, rest));
    ok &= Write(dir + "rest.bvh", rest);
    return ok ? 0 : 1;
}
