// Finding and loading the codec plugin. It is looked for beside the program (or
// the shared library) that holds the engine, then where `cmake --install` puts it
// relative to the programs, then in the build tree and the install prefix the
// build was configured with; the first one that loads is kept for the process.
#include "engine/common/codecs/opencv_codecs.h"

#include "engine/common/codecs/opencv_plugin.h"

#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <link.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace quenza::codecs {

namespace {

const char* const kPluginFile = QUENZA_CODECS_PLUGIN_FILE;

// The folder of the file this code was loaded from: the program itself, or the
// shared library (the Python module) it was linked into.
std::string ownFolder()
{
    Dl_info info {};
    link_map* map = nullptr;
    std::string path;
    if (::dladdr1(reinterpret_cast<void*>(&ownFolder), &info, reinterpret_cast<void**>(&map),
                  RTLD_DL_LINKMAP)
            != 0
        && map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0') {
        path = map->l_name;
    } else {
        char exe[PATH_MAX];
        const ssize_t length = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (length > 0)
            path.assign(exe, size_t(length));
    }
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        path = real;
        std::free(real);
    }
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

struct Plugin {
    const QuenzaOpenCvCodecs* codecs = nullptr;
    std::string problem; // why codecs is null
};

Plugin load()
{
    Plugin plugin;
    const std::string own = ownFolder();
    std::vector<std::string> candidates;
    if (!own.empty()) {
        candidates.push_back(own + "/" + kPluginFile);
        candidates.push_back(own + "/" QUENZA_CODECS_PLUGIN_RELATIVE_DIR "/" + kPluginFile);
    }
    candidates.push_back(QUENZA_CODECS_PLUGIN_BUILD_DIR "/" + std::string(kPluginFile));
    candidates.push_back(QUENZA_CODECS_PLUGIN_INSTALL_DIR "/" + std::string(kPluginFile));
    for (const std::string& candidate : candidates) {
        if (::access(candidate.c_str(), R_OK) != 0)
            continue;
        // Never unloaded: the plugin's stream buffers stay in use.
        void* library = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (library == nullptr) {
            const char* why = ::dlerror();
            plugin.problem = std::string("the codec plugin ") + kPluginFile + " could not be loaded: "
                             + (why != nullptr ? why : "unknown error");
            continue;
        }
        using Entry = const QuenzaOpenCvCodecs* (*)();
        const auto entry = reinterpret_cast<Entry>(::dlsym(library, QUENZA_OPENCV_CODECS_ENTRY));
        const QuenzaOpenCvCodecs* codecs = entry != nullptr ? entry() : nullptr;
        if (codecs == nullptr || codecs->version != kQuenzaOpenCvCodecsVersion) {
            plugin.problem = std::string("the codec plugin ") + candidate + " is of another version";
            continue;
        }
        plugin.codecs = codecs;
        plugin.problem.clear();
        return plugin;
    }
    if (plugin.problem.empty())
        plugin.problem = std::string("the codec plugin ") + kPluginFile + " was not found";
    return plugin;
}

const Plugin& plugin()
{
    static const Plugin loaded = load();
    return loaded;
}

} // namespace

Decoded decodeWithOpenCv(const Bytes& bytes, const std::string& format)
{
    Decoded result;
    const Plugin& p = plugin();
    if (p.codecs == nullptr) {
        result.problem = "reading " + format + " images needs OpenCV's codecs, but " + p.problem;
        return result;
    }
    char problem[512] = "";
    if (!p.codecs->decode(bytes.data(), bytes.size(), &result.image, problem, sizeof problem))
        result.image.release();
    result.problem = problem;
    return result;
}

bool openCvCanEncode(const std::string& extension)
{
    const Plugin& p = plugin();
    return p.codecs != nullptr && p.codecs->canEncode(extension.c_str()) != 0;
}

std::string encodeWithOpenCv(const std::string& extension, const cv::Mat& image, Bytes& bytes)
{
    const Plugin& p = plugin();
    if (p.codecs == nullptr)
        return "writing '" + extension + "' files needs OpenCV's codecs, but " + p.problem;
    char problem[512] = "";
    if (!p.codecs->encode(extension.c_str(), &image, &bytes, problem, sizeof problem))
        return problem[0] != '\0' ? std::string(problem) : "the image encoder could not encode the image";
    return {};
}

} // namespace quenza::codecs
