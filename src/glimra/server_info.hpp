#pragma once
/// What the Public API tells a client about this server.

#include <string>

namespace glimra {

/// Archive elements, in order: "hostname_", "operating_system_",
/// "glimra_version_", "cpu_cores_". The operating system and version
/// texts are fixed values clients compare against; the sender fills in
/// the host name and the cores.
class server_info {
public:
    std::string hostname_;
    std::string operating_system_ = "win32";
    double glimra_version_ = 996 / 10.0;
    int cpu_cores_ = 0;

    template <class Archive>
    void serialize(Archive& ar, unsigned version);

    friend bool operator==(const server_info& a, const server_info& b) {
        return a.hostname_ == b.hostname_ && a.operating_system_ == b.operating_system_ &&
               a.glimra_version_ == b.glimra_version_ && a.cpu_cores_ == b.cpu_cores_;
    }
};

}  // namespace glimra
