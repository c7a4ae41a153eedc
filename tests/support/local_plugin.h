#ifndef VX_LOCAL_PLUGIN_H
#define VX_LOCAL_PLUGIN_H

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "test_support.h"
#include "vxplugin_loader.h"

namespace vxtest {

// One instance of the plug-in made from the classes linked into this
// program rather than from the shared library, and driven as the agent
// drives it: what the program sets in the layers below (the spool's file
// hook) is what this instance runs with. A global configuration must be
// published while it loads, as for RunningPlugin.
class LocalPlugin
{
public:
    LocalPlugin(const std::string &config, const std::string &tag);
    LocalPlugin(const LocalPlugin &) = delete;
    LocalPlugin &operator=(const LocalPlugin &) = delete;

    void Start();
    // Replaces the file in one step and asks for a reload.
    void Reload(const std::string &config);
    void Queue(const std::string &body, const std::string &channel);
    // The whole status, and that of one channel.
    nlohmann::json Status();
    nlohmann::json Channel(const std::string &channel);
    // Asks the thread to stop and waits for it; how long that took.
    std::chrono::milliseconds Terminate();

private:
    void WriteConfig(const std::string &config);

    TempDir dir;
    std::string path;
    vxPluginSinkOwner plugin;
};

} // namespace vxtest

#endif
