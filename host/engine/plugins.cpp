// Finding and loading channel plug-ins: <GUID>.so files that export GetType
// and InitDLL with C linkage.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/engine/engine.h"
#include "host/engine/engine_impl.h"

namespace {

// Loading is shared by every engine of the process, and engines on several
// threads may load the same plug-in at once: the loaded handles, the built-in
// types' library and a plug-in's GetType are only touched under this lock.
// Nothing of a rendered frame takes it.
std::mutex& LoaderMutex() {
    static std::mutex mutex;
    return mutex;
}

// Loaded plug-ins stay loaded for the life of the process: channels of them
// may outlive any one engine's bookkeeping, and unloading code that may still
// have objects alive is never worth the risk.
std::map<std::string, void*>& LoadedHandles() {
    static std::map<std::string, void*> handles;
    return handles;
}

bool IsFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The folder libvelmora was loaded from; empty when it cannot be told.
std::string LibraryDir() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&DefaultPluginSearchPath), &info) == 0 || !info.dli_fname) return {};
    std::string lib = info.dli_fname;
    auto slash = lib.find_last_of('/');
    if (slash == std::string::npos) return {};
    return lib.substr(0, slash);
}

std::string InstallPluginDir() {
    std::string dir = LibraryDir();
    return dir.empty() ? dir : dir + "/" VELMORA_PLUGIN_INSTALL_SUBDIR;
}

// Opens the plug-in file (once per process) and copies its type record,
// which must name `fileGuid`, under the loader's lock: engines on other
// threads may be loading the same file.
velmora::Status LoadPlugin(const std::string& path, const GUID& fileGuid, ChannelType& record,
                           InitDLLFunction& initDll) {
    std::lock_guard lock(LoaderMutex());
    void*& handle = LoadedHandles()[path];
    if (!handle) {
        dlerror();
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = dlerror();
            LoadedHandles().erase(path);
            return velmora::Status::Failure(std::string("cannot load: ") + (why ? why : "unknown error"));
        }
    }
    auto symbol = [&](const char* name, std::string& why) -> void* {
        dlerror();
        void* p = dlsym(handle, name);
        if (!p) {
            const char* text = dlerror();
            why = text ? text : "null symbol";
        }
        return p;
    };
    std::string why;
    auto getType = reinterpret_cast<GetTypeFunction>(symbol("GetType", why));
    if (!getType) return velmora::Status::Failure("missing symbol GetType: " + why);
    initDll = reinterpret_cast<InitDLLFunction>(symbol("InitDLL", why));
    if (!initDll) return velmora::Status::Failure("missing symbol InitDLL: " + why);
    const ChannelType* found = getType();
    if (!found) return velmora::Status::Failure("GetType returned no record");
    if (!(found->typeGUID == fileGuid))
        return velmora::Status::Failure("its type record names " + velmora::FormatGuid(found->typeGUID) +
                                        ", not the file's GUID");
    record = *found;
    return {};
}

}  // namespace

velmora::Status LoadBuiltinTypeLibraries() {
#ifdef VELMORA_BUILTIN_TYPES_LIBRARY
    // Loaded once and kept for the life of the process, like plug-ins; its
    // start-up code (and that of the outside types' library it needs) adds
    // the built-in type providers.
    std::lock_guard lock(LoaderMutex());
    static void* handle = nullptr;
    static velmora::Status failure;
    if (handle || !failure) return failure;
    const char* name = VELMORA_BUILTIN_TYPES_LIBRARY;
    handle = dlopen(name, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);  // linked by the program
    if (!handle) {
        // Beside libvelmora, where the build and the install put it.
        const std::string dir = LibraryDir();
        dlerror();
        if (!dir.empty()) handle = dlopen((dir + "/" + name).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = dlerror();
            failure = velmora::Status::Failure(std::string(name) + ": " + (why ? why : "cannot be loaded"));
            return failure;
        }
    }
    return {};
#else
    return {};
#endif
}

std::vector<std::string> DefaultPluginSearchPath() {
    std::vector<std::string> path;
    if (const char* env = std::getenv("VELMORA_PLUGIN_PATH")) {
        std::string list = env;
        std::size_t i = 0;
        while (i <= list.size()) {
            std::size_t j = list.find(':', i);
            if (j == std::string::npos) j = list.size();
            if (j > i) path.push_back(list.substr(i, j - i));
            i = j + 1;
        }
    }
    // Nothing of the machine that built the library: a build tree's
    // plug-ins are found through VELMORA_PLUGIN_PATH.
    if (std::string dir = InstallPluginDir(); !dir.empty()) path.push_back(dir);
    return path;
}

std::vector<std::string> EngineInterface::GetPluginSearchPath() const { return impl_->searchPath; }

void EngineInterface::SetPluginSearchPath(std::vector<std::string> folders) { impl_->searchPath = std::move(folders); }

bool EngineInterface::LoadPluginForType(const GUID& type, std::string* error) {
    if (FindType(type)) return true;
    // The file name comes from the GUID's canonical text: hex digits and
    // dashes only, so no outside text ever reaches the path.
    const std::string file = velmora::FormatGuid(type) + ".so";
    for (const auto& dir : impl_->searchPath) {
        std::string path = dir + "/" + file;
        if (IsFile(path)) return LoadPluginFile(path, error);
    }
    if (error) {
        *error = "no plug-in " + file + " on the search path (folders searched: ";
        for (std::size_t i = 0; i < impl_->searchPath.size(); ++i) *error += (i ? ", " : "") + impl_->searchPath[i];
        *error += impl_->searchPath.empty() ? "none)" : ")";
    }
    return false;
}

bool EngineInterface::LoadPluginFile(const std::string& path, std::string* error) {
    auto fail = [&](const std::string& message) {
        if (error) *error = path + ": " + message;
        return false;
    };
    std::string base = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    if (base.size() < 4 || base.compare(base.size() - 3, 3, ".so") != 0)
        return fail("a plug-in file is named <GUID>.so");
    auto fileGuid = velmora::ParseGuid(base.substr(0, base.size() - 3));
    if (!fileGuid) return fail("the file name is not a type GUID");
    ChannelType record;
    InitDLLFunction initDll = nullptr;
    if (velmora::Status loaded = LoadPlugin(path, *fileGuid, record, initDll); !loaded) return fail(loaded.error);
    if (FindType(record.typeGUID)) return true;
    return RegisterType(record, [initDll]() { return initDll(); }, path) || fail("type already registered");
}

int EngineInterface::LoadAllPlugins(std::vector<std::string>* errors) {
    int added = 0;
    for (const auto& dir : impl_->searchPath) {
        DIR* d = opendir(dir.c_str());
        if (!d) continue;
        std::vector<std::string> names;
        while (dirent* e = readdir(d)) names.emplace_back(e->d_name);
        closedir(d);
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            if (name.size() != 39 || name.compare(36, 3, ".so") != 0) continue;
            auto guid = velmora::ParseGuid(name.substr(0, 36));
            if (!guid || FindType(*guid)) continue;
            std::string error;
            if (LoadPluginFile(dir + "/" + name, &error)) ++added;
            else if (errors) errors->push_back(std::move(error));
        }
    }
    return added;
}
