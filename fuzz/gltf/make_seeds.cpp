// Writes the glTF fuzzer's seed corpus: the test character as .glb and with
// an embedded buffer, variants with each kind of key, and the files that
// once made the reader misbehave (tests/host/ximport/gltf_builder.h): the
// CUBICSPLINE curve that made 774 597 keys (as it is: its padding added
// nothing but size) and channels that all share one sampler.
#include <cstdio>
#include <string>

#include "fuzz/seed_file.h"
#include "tests/host/ximport/gltf_builder.h"

namespace {
bool Write(const std::string& path, const std::string& bytes) {
    return WriteSeed(path, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}
}  // namespace

int main(int argc, char** argv) {
    using velmora::gltf_test::Builder;
    using velmora::gltf_test::Character;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const std::string dir = std::string(argv[1]) + "/";
    bool ok = true;
    const Builder walk = Character();
    ok &= Write(dir + "character.glb", walk.Glb());
    ok &= Write(dir + "character.gltf", walk.Embedded());
    Builder keys = Character();
    keys.Channel(1, 0, "translation", {0.0f, 0.5f, 1.0f}, {0, 0, 0, 1, 0, 0, 2, 0, 0}, "STEP");
    keys.Channel(1, 1, "scale", {0.0f, 1.0f}, {0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 2, 2, 2, 0, 0, 0}, "CUBICSPLINE");
    keys.Channel(1, 2, "weights", {0.0f, 1.0f}, {0, 1});
    ok &= Write(dir + "keys.glb", keys.Glb());
    ok &= Write(dir + "wild_cubic_spline.glb", velmora::gltf_test::WildCubicSpline().Glb());
    ok &= Write(dir + "reused_keys.glb", velmora::gltf_test::ReusedKeys(20, 50).Glb());
    return ok ? 0 : 1;
}
