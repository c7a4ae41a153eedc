/*
 * Builds an htsPlugin from the classes linked into this program, with its configuration file in a
 * temporary folder, and drives it through start, reload, queueing, status and stop. Each
 * configuration is written to a side file and then renamed over the real one, so a reload reads
 * either the old file or the new one whole.
 */
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "local_plugin.h"
#include "plugin/hts_plugin.h"

namespace vxtest {

// dir is declared before path, so the folder exists by the time path is built from it.
LocalPlugin::LocalPlugin(const std::string &config, const std::string &tag)
    : path((dir.Path() / "sink-http.json").string())
{
    WriteConfig(config);
    plugin.reset(std::make_unique<htsPlugin>(tag, std::map<std::string, std::string>{ { "conf_filename", path } })
                     .release());
}

void LocalPlugin::Start() { plugin->Create(); }

void LocalPlugin::WriteConfig(const std::string &config)
{
    const std::string aside = path + ".new";
    {
        std::ofstream out(aside, std::ios::binary | std::ios::trunc);
        out << config;
        if (!out.flush()) throw std::runtime_error("cannot write " + aside);
    }
    if (std::rename(aside.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot rename " + aside);
}

void LocalPlugin::Reload(const std::string &config)
{
    WriteConfig(config);
    // The file is replaced before the event is dispatched, so the reload reads the new
    // configuration.
    plugin->DispatchEvent(vxPlugin::EVENT_RELOAD);
}

void LocalPlugin::Queue(const std::string &body, const std::string &channel)
{
    plugin->QueuePayload(MakePayload(body, vxPlugin::FORMAT_JSON, { channel }));
}

nlohmann::json LocalPlugin::Status()
{
    nlohmann::json status;
    plugin->GetStatus(status);
    return status;
}

nlohmann::json LocalPlugin::Channel(const std::string &channel) { return Status()["channels"][channel]; }

std::chrono::milliseconds LocalPlugin::Terminate()
{
    const auto start = std::chrono::steady_clock::now();
    plugin->Terminate();
    plugin->Join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

} // namespace vxtest
