// Small glTF files written by hand for the import's tests and the fuzzer's
// seeds: a JSON document and one binary buffer, saved as .glb, as .gltf with
// the buffer in a data: URI, or as .gltf with an external .bin. Below it, the
// files that once made the reader misbehave, and large files of a given
// shape written straight as text (for the memory test and benchmark).
#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace velmora::gltf_test {

using nlohmann::json;

class Builder {
public:
    Builder() {
        doc["asset"] = {{"version", "2.0"}};
        doc["buffers"] = json::array();
        doc["bufferViews"] = json::array();
        doc["accessors"] = json::array();
        doc["nodes"] = json::array();
    }

    // An accessor (with a buffer view of its own) over `values`.
    int Floats(const std::vector<float>& values, const char* type) {
        return Add(values.data(), values.size() * sizeof(float), 5126, type, values.size() / Width(type));
    }
    int Shorts(const std::vector<std::uint16_t>& values, const char* type) {
        return Add(values.data(), values.size() * sizeof(std::uint16_t), 5123, type, values.size() / Width(type));
    }
    int Node(json node) {
        doc["nodes"].push_back(std::move(node));
        return static_cast<int>(doc["nodes"].size()) - 1;
    }
    // A sampler and a channel of animation `animation` (made when new).
    void Channel(int animation, int node, const char* path, const std::vector<float>& times,
                 const std::vector<float>& values, const char* interpolation = "LINEAR") {
        if (!doc.contains("animations")) doc["animations"] = json::array();
        while (static_cast<int>(doc["animations"].size()) <= animation)
            doc["animations"].push_back({{"channels", json::array()}, {"samplers", json::array()}});
        json& a = doc["animations"][static_cast<std::size_t>(animation)];
        const char* type = std::string(path) == "rotation"  ? "VEC4"
                           : std::string(path) == "weights" ? "SCALAR"
                                                            : "VEC3";
        a["samplers"].push_back(
            {{"input", Floats(times, "SCALAR")}, {"output", Floats(values, type)}, {"interpolation", interpolation}});
        a["channels"].push_back({{"sampler", a["samplers"].size() - 1}, {"target", {{"node", node}, {"path", path}}}});
    }

    // The document with its buffer as `uri` (empty: the GLB's BIN chunk).
    std::string Json(const std::string& uri) const {
        json out = doc;
        json buffer = {{"byteLength", bin.size()}};
        if (!uri.empty()) buffer["uri"] = uri;
        out["buffers"] = json::array({buffer});
        return out.dump();
    }
    std::string Glb() const {
        std::string text = Json("");
        while (text.size() % 4) text.push_back(' ');
        std::string data = bin;
        while (data.size() % 4) data.push_back('\0');
        std::string out = "glTF";
        Put(out, 2);
        Put(out, static_cast<std::uint32_t>(12 + 8 + text.size() + 8 + data.size()));
        Put(out, static_cast<std::uint32_t>(text.size()));
        out += "JSON";
        out += text;
        Put(out, static_cast<std::uint32_t>(data.size()));
        out += std::string("BIN\0", 4);
        out += data;
        return out;
    }
    std::string Embedded() const { return Json("data:application/octet-stream;base64," + Base64(bin)); }

    json doc;
    std::string bin;

private:
    static std::size_t Width(const std::string& type) {
        return type == "SCALAR" ? 1 : type == "VEC2" ? 2 : type == "VEC3" ? 3 : type == "VEC4" ? 4 : 16;
    }
    int Add(const void* data, std::size_t bytes, int componentType, const char* type, std::size_t count) {
        while (bin.size() % 4) bin.push_back('\0');
        doc["bufferViews"].push_back({{"buffer", 0}, {"byteOffset", bin.size()}, {"byteLength", bytes}});
        bin.append(static_cast<const char*>(data), bytes);
        doc["accessors"].push_back({{"bufferView", doc["bufferViews"].size() - 1},
                                    {"componentType", componentType},
                                    {"type", type},
                                    {"count", count}});
        return static_cast<int>(doc["accessors"].size()) - 1;
    }
    static void Put(std::string& out, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    }

public:
    static std::string Base64(const std::string& in) {
        static const char* kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        std::size_t i = 0;
        for (; i + 2 < in.size(); i += 3) {
            const std::uint32_t v = static_cast<std::uint8_t>(in[i]) << 16 | static_cast<std::uint8_t>(in[i + 1]) << 8 |
                                    static_cast<std::uint8_t>(in[i + 2]);
            for (int k = 3; k >= 0; --k) out.push_back(kDigits[(v >> (6 * k)) & 63]);
        }
        if (i < in.size()) {
            std::uint32_t v = static_cast<std::uint8_t>(in[i]) << 16;
            if (i + 1 < in.size()) v |= static_cast<std::uint8_t>(in[i + 1]) << 8;
            out.push_back(kDigits[(v >> 18) & 63]);
            out.push_back(kDigits[(v >> 12) & 63]);
            out.push_back(i + 1 < in.size() ? kDigits[(v >> 6) & 63] : '=');
            out.push_back('=');
        }
        return out;
    }
};

// Two joints, "hip" (the root) and "knee" under it, a skinned triangle and
// one animation "Walk" that turns the knee; the skin's inverse bind matrices
// are those of the rest pose.
inline Builder Character() {
    Builder b;
    const int hip =
        b.Node({{"name", "hip"}, {"translation", {1.0, 2.0, 3.0}}, {"rotation", {0.0, 0.38268343, 0.0, 0.92387953}}});
    const int knee = b.Node({{"name", "knee"}, {"translation", {0.0, -1.0, 0.5}}});
    b.doc["nodes"][static_cast<std::size_t>(hip)]["children"] = {knee};
    const int positions = b.Floats({0, 0, 0, 1, 0, 0, 0, 1, 1}, "VEC3");
    const int joints = b.Shorts({0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, "VEC4");
    const int weights = b.Floats({1, 0, 0, 0, 1, 0, 0, 0, 0.5f, 0.5f, 0, 0}, "VEC4");
    const int indices = b.Shorts({0, 1, 2}, "SCALAR");
    b.doc["meshes"] = json::array(
        {{{"name", "body"},
          {"primitives",
           json::array({{{"attributes", {{"POSITION", positions}, {"JOINTS_0", joints}, {"WEIGHTS_0", weights}}},
                         {"indices", indices}}})}}});
    const int body = b.Node({{"name", "body"}, {"mesh", 0}, {"skin", 0}});
    std::vector<float> ibm(32, 0.0f);
    for (int m = 0; m < 2; ++m)
        for (int i = 0; i < 4; ++i) ibm[static_cast<std::size_t>(16 * m + 5 * i)] = 1.0f;
    b.doc["skins"] = json::array({{{"joints", {hip, knee}}, {"inverseBindMatrices", b.Floats(ibm, "MAT4")}}});
    b.doc["scenes"] = json::array({{{"nodes", {hip, body}}}});
    b.doc["scene"] = 0;
    b.Channel(0, knee, "rotation", {0.0f, 1.0f}, {0, 0, 0, 1, 0.70710678f, 0, 0, 0.70710678f});
    b.doc["animations"][0]["name"] = "Walk";
    return b;
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// ------------------------------------------------------------ reproducers

// The character with one CUBICSPLINE rotation of the knee: two keys 1000 s
// apart whose tangents are 6e4, a curve no linear keys follow within the
// tolerance. The sampling budget of 2^20 values and 16 a byte once let it
// make 774 597 keys (177 MB to read, a 27 MB scene from 28 KB); now a
// segment gets at most kMaxCubicPieces keys and a warning says how close
// they come. `padTo` pads the file with an "extras" string to that size.
inline Builder WildCubicSpline(std::size_t padTo = 0) {
    Builder b = Character();
    b.doc.erase("animations");
    constexpr float t = 6e4f;
    // Per key: in-tangent, value, out-tangent.
    b.Channel(0, 1, "rotation", {0.0f, 1000.0f}, {0,  0,  0,  0, 0, 0,           0, 1,           t, t, t, 0,  //
                                                  -t, -t, -t, 0, 0, 0.70710678f, 0, 0.70710678f, 0, 0, 0, 0},
              "CUBICSPLINE");
    b.doc["animations"][0]["name"] = "Spin";
    const std::size_t size = b.Glb().size();
    if (padTo > size + 32) b.doc["extras"] = {{"pad", std::string(padTo - size - 32, 'x')}};
    return b;
}

// `joints` joints with one sampler of `keys` LINEAR keys for their
// translation, rotation and scale, all channels sharing it: data read again
// and again, which the budget must stop from making much more than the
// file. The JSON holds one node and three channels a joint.
inline Builder ReusedKeys(int joints, int keys) {
    Builder b;
    json children = json::array();
    for (int j = 1; j < joints; ++j) children.push_back(j);
    b.Node({{"name", "root"}, {"children", children}});
    for (int j = 1; j < joints; ++j) b.Node({{"name", "j" + std::to_string(j)}});
    json all = json::array();
    for (int j = 0; j < joints; ++j) all.push_back(j);
    b.doc["skins"] = json::array({{{"joints", all}}});
    std::vector<float> times, moves, turns;
    for (int k = 0; k < keys; ++k) {
        times.push_back(0.04f * static_cast<float>(k));
        for (float v : {std::sin(0.1f * static_cast<float>(k)), 1.0f, 0.5f}) moves.push_back(v);
        for (float v : {0.0f, std::sin(0.05f * static_cast<float>(k)), 0.0f, std::cos(0.05f * static_cast<float>(k))})
            turns.push_back(v);
    }
    const int input = b.Floats(times, "SCALAR");
    const int move = b.Floats(moves, "VEC3"), turn = b.Floats(turns, "VEC4");
    json channels = json::array();
    for (int j = 0; j < joints; ++j)
        for (const char* path : {"translation", "rotation", "scale"})
            channels.push_back(
                {{"sampler", std::string(path) == "rotation" ? 1 : 0}, {"target", {{"node", j}, {"path", path}}}});
    b.doc["animations"] = json::array(
        {{{"samplers", json::array({{{"input", input}, {"output", move}}, {{"input", input}, {"output", turn}}})},
          {"channels", channels}}});
    return b;
}

// ------------------------------------------------------------ large files

// A file of many short clips, written as text without a document tree (so
// that it can be tens of megabytes): `joints` joints in a chain and a
// skinned triangle, and `animations` animations "take0".. that each turn
// every joint over `keys` keys, every channel with accessors of its own and
// the key times shared within the animation. As .glb, or as .gltf with the
// buffer in a data: URI.
inline std::string ManyAnimations(int animations, int joints, int keys, bool binary) {
    std::string bin, views, accessors;
    int count = 0;
    auto add = [&](const void* data, std::size_t bytes, int componentType, const char* type, std::size_t elements) {
        while (bin.size() % 4) bin.push_back('\0');
        if (count) views += ',', accessors += ',';
        views += "{\"buffer\":0,\"byteOffset\":" + std::to_string(bin.size()) +
                 ",\"byteLength\":" + std::to_string(bytes) + "}";
        accessors += "{\"bufferView\":" + std::to_string(count) +
                     ",\"componentType\":" + std::to_string(componentType) + ",\"type\":\"" + type +
                     "\",\"count\":" + std::to_string(elements) + "}";
        bin.append(static_cast<const char*>(data), bytes);
        return count++;
    };
    auto floats = [&](const std::vector<float>& v, const char* type, std::size_t width) {
        return add(v.data(), v.size() * 4, 5126, type, v.size() / width);
    };
    const std::vector<std::uint16_t> jointIndices = {0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, triangle = {0, 1, 2};
    const int positions = floats({0, 0, 0, 1, 0, 0, 0, 1, 1}, "VEC3", 3);
    const int jointsOf = add(jointIndices.data(), 24, 5123, "VEC4", 3);
    const int weights = floats({1, 0, 0, 0, 1, 0, 0, 0, 0.5f, 0.5f, 0, 0}, "VEC4", 4);
    const int indices = add(triangle.data(), 6, 5123, "SCALAR", 3);
    std::string text = "{\"asset\":{\"version\":\"2.0\"},\"scene\":0,\"scenes\":[{\"nodes\":[0," +
                       std::to_string(joints) + "]}],\"nodes\":[";
    for (int j = 0; j < joints; ++j)
        text += "{\"name\":\"joint" + std::to_string(j) + "\",\"translation\":[0,1,0]" +
                (j + 1 < joints ? ",\"children\":[" + std::to_string(j + 1) + "]" : std::string()) + "},";
    text += "{\"name\":\"body\",\"mesh\":0,\"skin\":0}],\"skins\":[{\"joints\":[";
    for (int j = 0; j < joints; ++j) text += (j ? "," : "") + std::to_string(j);
    text += "]}],\"meshes\":[{\"name\":\"body\",\"primitives\":[{\"attributes\":{\"POSITION\":" +
            std::to_string(positions) + ",\"JOINTS_0\":" + std::to_string(jointsOf) +
            ",\"WEIGHTS_0\":" + std::to_string(weights) + "},\"indices\":" + std::to_string(indices) +
            "}]}],\"animations\":[";
    std::vector<float> times(static_cast<std::size_t>(keys)), turns(4 * static_cast<std::size_t>(keys));
    for (int k = 0; k < keys; ++k) times[static_cast<std::size_t>(k)] = static_cast<float>(k) / 30.0f;
    for (int a = 0; a < animations; ++a) {
        const int input = floats(times, "SCALAR", 1);
        std::string samplers, channels;
        for (int j = 0; j < joints; ++j) {
            for (int k = 0; k < keys; ++k) {
                const float angle = 0.001f * static_cast<float>((a + 1) * k) + static_cast<float>(j);
                float* q = &turns[4 * static_cast<std::size_t>(k)];
                q[0] = std::sin(angle), q[1] = 0, q[2] = 0, q[3] = std::cos(angle);
            }
            const int output = floats(turns, "VEC4", 4);
            samplers += (j ? "," : "") + std::string("{\"input\":") + std::to_string(input) +
                        ",\"output\":" + std::to_string(output) + "}";
            channels += (j ? "," : "") + std::string("{\"sampler\":") + std::to_string(j) +
                        ",\"target\":{\"node\":" + std::to_string(j) + ",\"path\":\"rotation\"}}";
        }
        text += (a ? "," : "") + std::string("{\"name\":\"take") + std::to_string(a) + "\",\"samplers\":[" + samplers +
                "],\"channels\":[" + channels + "]}";
    }
    while (bin.size() % 4) bin.push_back('\0');
    text += "],\"accessors\":[" + accessors + "],\"bufferViews\":[" + views +
            "],\"buffers\":[{\"byteLength\":" + std::to_string(bin.size());
    accessors.clear(), accessors.shrink_to_fit(), views.clear(), views.shrink_to_fit();
    if (!binary) {
        return text + ",\"uri\":\"data:application/octet-stream;base64," + Builder::Base64(bin) + "\"}]}";
    }
    text += "}]}";
    while (text.size() % 4) text.push_back(' ');
    std::string out = "glTF";
    auto put = [&out](std::size_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    put(2);
    put(12 + 8 + text.size() + 8 + bin.size());
    put(text.size());
    out += "JSON";
    out += text;
    put(bin.size());
    out += std::string("BIN\0", 4);
    out += bin;
    return out;
}

}  // namespace velmora::gltf_test
