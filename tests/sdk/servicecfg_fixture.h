// Shared pieces of the service-configuration tests: the layer directories
// of the device, a valid definition, and a fixture that lays files in.
#ifndef TESTS_SDK_SERVICECFG_FIXTURE_H
#define TESTS_SDK_SERVICECFG_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sdk/servicecfg_json.h"
#include "support/device_test.h"
#include "varnsdk.h"
#include "vlibc_cxx.h"

namespace servicecfg_test {

inline constexpr char kDefDir[] = "/usr/varn/etc/varnservice.d";
inline constexpr char kOverrideDir[] = "/usr/varn/etc/varnservice.override";
inline constexpr char kRunDir[] = "/run/varnservice/service";
// A definition that auto-starts and maps one upstart job; cases that only need the service to
// exist pass this for its definition layer.
inline constexpr char kValidDefinition[] = R"({"auto_start":"yes","init_job_map":{"upstart":["job"]}})";

// Takes the vector by value, so the caller's copy is left as it was, and returns it sorted
// ascending.
inline Names Sorted(Names v)
{
    std::sort(v.begin(), v.end());
    return v;
}

class ServiceCfgTest : public sim::test::DeviceTest {
protected:
    // Each of these three stages one file, <service>.cfg, in its layer's directory inside opts_;
    // the tests call them before a sim::Device is built from opts_.
    void Define(const std::string &service, const std::string &json)
    {
        opts_.Put(std::string(kDefDir) + "/" + service + ".cfg", json);
    }
    void Override(const std::string &service, const std::string &json)
    {
        opts_.Put(std::string(kOverrideDir) + "/" + service + ".cfg", json);
    }
    void RunLayer(const std::string &service, const std::string &json)
    {
        opts_.Put(std::string(kRunDir) + "/" + service + ".cfg", json);
    }

    // The syslog texts without their "<source>:<line> " prefix.
    static Names Texts(const sim::RunResult &r)
    {
        Names out;
        for (const std::string &t : r.SyslogTexts()) {
            // Only a run of digits right after the first colon and ended by a space is cut:
            // "svc.c:123 Failed" gives "Failed", while "a:b c" stays whole.
            const size_t colon = t.find(':');
            size_t i = colon == std::string::npos ? 0 : colon + 1;
            while (i < t.size() && t[i] >= '0' && t[i] <= '9')
                ++i;
            out.push_back(i < t.size() && t[i] == ' ' && i > colon + 1 ? t.substr(i + 1) : t);
        }
        return out;
    }

    sim::DeviceOptions opts_;
};

}  // namespace servicecfg_test

#endif
