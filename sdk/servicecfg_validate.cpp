// Validating a service definition against the table of the members it must
// or may hold.
#include <unistd.h>

#include <cerrno>

#include "servicecfg_internal.h"
#include "varnsdk_internal.h"

namespace {
constexpr char kSrc[] = "servicecfg_validate";

using namespace varn_servicecfg;

// Checks one row; logs and answers false when it fails.
bool CheckRow(json_object *top, const VARN_SERVICECFG_KEY_RULE &row, const char *path)
{
    // Rows without a parent look the key up in the top-level object itself.
    json_object *holder = top;
    // A missing parent passes for an optional row. All three "required_resource" rows are
    // optional, so a definition without that object passes them.
    if (row.szParent && !json_object_object_get_ex(top, row.szParent, &holder)) {
        if (row.blOptional)
            return true;
        VARN_LOG("required object [%s] is not exist", row.szParent);
        return false;
    }
    // When the top-level JSON is not an object, the first row already fails here.
    if (!IsObject(holder)) {
        // A top-level value that is no object has no parent's name to show:
        // name the file.
        VARN_LOG("[%s] is not a json type object", row.szParent ? row.szParent : path);
        return false;
    }
    json_object *member = nullptr;
    // An optional member is skipped only when it is absent. When present, it must still have its
    // type, and an array must not be empty.
    if (!json_object_object_get_ex(holder, row.szKey, &member)) {
        if (row.blOptional)
            return true;
        VARN_LOG("required key [%s] not exist", row.szKey);
        return false;
    }
    if (!json_object_is_type(member, static_cast<json_type>(row.jsonType))) {
        VARN_LOG("[%s] json type is not correct", row.szKey);
        return false;
    }
    // This also holds for optional rows, so "sysv": [] under "init_job_map" rejects the whole
    // definition.
    if (row.jsonType == json_type_array && json_object_array_length(member) == 0) {
        VARN_LOG("[%s] json array is empty", row.szKey);
        return false;
    }
    return true;
}
}  // namespace

// Only three rows are required: "auto_start", "init_job_map" and "upstart" inside it.
// "init_job_map" comes first, so its absence is logged as a missing key before "upstart" is looked
// at. The all-null last row ends the loop in VARNServiceCfgValidate.
extern "C" const VARN_SERVICECFG_KEY_RULE VARN_SERVICECFG_KEY_TABLE[] = {
    {"service_name", nullptr, json_type_string, 1},
    {"ip_sensitive", nullptr, json_type_string, 1},
    {"mtu_sensitive", nullptr, json_type_string, 1},
    {"link_sensitive", nullptr, json_type_string, 1},
    {"hostname_sensitive", nullptr, json_type_string, 1},
    {"user_controllable", nullptr, json_type_string, 1},
    {"support_one_click_enable", nullptr, json_type_string, 1},
    {"auto_start", nullptr, json_type_string, 0},
    {"volume", "required_resource", json_type_array, 1},
    {"share", "required_resource", json_type_array, 1},
    {"custom", "required_resource", json_type_array, 1},
    {"init_job_map", nullptr, json_type_object, 0},
    {"upstart", "init_job_map", json_type_array, 0},
    {"sysv", "init_job_map", json_type_array, 1},
    {"required_varnservice", nullptr, json_type_array, 1},
    {"conflict_varnservice", nullptr, json_type_array, 1},
    {"firewall_section_map", nullptr, json_type_array, 1},
    {"status_hook", nullptr, json_type_string, 1},
    {"start_hook", nullptr, json_type_string, 1},
    {"stop_hook", nullptr, json_type_string, 1},
    {"restart_hook", nullptr, json_type_string, 1},
    {"reload_hook", nullptr, json_type_string, 1},
    {"display_name", nullptr, json_type_string, 1},
    {"skip_bootup_check", nullptr, json_type_string, 1},
    {"request_service", nullptr, json_type_array, 1},
    {"set_start_on_bootup", nullptr, json_type_string, 1},
    {"set_stop_on_bootup", nullptr, json_type_string, 1},
    {nullptr, nullptr, 0, 0},
};

extern "C" int VARNServiceCfgValidate(const char *szPath)
{
    if (!szPath) {
        VARN_LOG("Bad Parameters.");
        VARN_SET_ERROR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // access checks with the real ids. A missing file is reported as VLIBC_ERR_NOT_EXIST, and any
    // other refusal as VLIBC_ERR_EXEC.
    if (access(szPath, R_OK) != 0) {
        VARN_SET_ERROR(errno == ENOENT ? VLIBC_ERR_NOT_EXIST : VLIBC_ERR_EXEC);
        return -1;
    }
    // NULL here covers both a file that cannot be read and text that is not JSON.
    const JsonPtr top(json_object_from_file(szPath));
    if (!top) {
        VARN_LOG("[%s] is not a json format file.", szPath);
        VARN_SET_ERROR(VLIBC_ERR_JSON);
        return -1;
    }
    // The check stops at the first failing row, so table order decides which failure is logged.
    // That row's own message comes first, then this file-level one.
    for (const VARN_SERVICECFG_KEY_RULE *row = VARN_SERVICECFG_KEY_TABLE; row->szKey; ++row) {
        if (!CheckRow(top.get(), *row, szPath)) {
            VARN_LOG("[%s] CheckFromat failed", szPath);
            VARN_SET_ERROR(VLIBC_ERR_JSON);
            return -1;
        }
    }
    return 0;
}
