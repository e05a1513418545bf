#include "tools/velmora/play/names.h"

namespace velmora::play {

namespace {

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

std::string FileName(std::string_view name) {
    const std::size_t slash = name.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

std::string ShortName(std::string_view path) {
    const std::string file = FileName(path);
    std::string_view name = file;
    const std::size_t dot = name.find_last_of('.');
    if (dot != std::string_view::npos && dot > 0 && name.find_first_of(" \t", dot) == std::string_view::npos)
        name = name.substr(0, dot);
    return std::string(name);
}

std::vector<int> MatchName(std::string_view wanted, const std::vector<std::optional<std::string>>& names) {
    const std::string lower = Lower(wanted);
    std::vector<int> found;
    for (int step = 0; step < 6 && found.empty(); ++step) {
        const bool folded = step >= 3;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (!names[i]) continue;
            std::string candidate = step % 3 == 0   ? *names[i]
                                    : step % 3 == 1 ? FileName(*names[i])
                                                    : ShortName(*names[i]);
            if (folded ? Lower(candidate) == lower : candidate == wanted) found.push_back(static_cast<int>(i));
        }
    }
    return found;
}

std::string ListIndices(const std::vector<int>& indices) {
    std::string list;
    for (std::size_t i = 0; i < indices.size(); ++i)
        list += (i ? (i + 1 == indices.size() ? " and " : ", ") : "") + std::to_string(indices[i]);
    return list;
}

std::string NameInFolder(const std::string& name, const std::string& folder) {
    if (folder.empty() || name.size() <= folder.size() + 1) return name;
    const bool root = folder == "/";
    const std::string prefix = root ? folder : folder + "/";
    if (name.compare(0, prefix.size(), prefix) != 0) return name;
    return name.substr(prefix.size());
}

}  // namespace velmora::play
