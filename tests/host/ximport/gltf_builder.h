// Small glTF files written by hand for the import's tests and the fuzzer's
// seeds: a JSON document and one binary buffer, saved as .glb, as .gltf with
// the buffer in a data: URI, or as .gltf with an external .bin.
#pragma once

#include <nlohmann/json.hpp>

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

}  // namespace velmora::gltf_test
