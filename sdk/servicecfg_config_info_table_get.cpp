// Where each list of a service configuration lives, and which layer takes
// it when it is written.
#include "varnsdk.h"

// Each row gives a list type, its key, the object holding the key (nullptr for the top level) and
// the layer the setter writes. The all-zero row ends the table, because InfoRow stops at a null
// key. For example, SHARE lives at "required_resource"."share" and is written to the override
// layer; CUSTOM is the only row written to the run layer.
extern "C" const VARN_SERVICECFG_INFO VARN_SERVICECFG_INFO_TABLE[] = {
    {VARN_SERVICECFG_VOLUME, "volume", "required_resource", VARN_SERVICECFG_LAYER_OVERRIDE},
    {VARN_SERVICECFG_SHARE, "share", "required_resource", VARN_SERVICECFG_LAYER_OVERRIDE},
    {VARN_SERVICECFG_CUSTOM, "custom", nullptr, VARN_SERVICECFG_LAYER_RUN},
    {VARN_SERVICECFG_UPSTART, "upstart", "init_job_map", VARN_SERVICECFG_LAYER_OVERRIDE},
    {VARN_SERVICECFG_SYSV, "sysv", "init_job_map", VARN_SERVICECFG_LAYER_OVERRIDE},
    {VARN_SERVICECFG_REQUIRED_SERVICE, "required_varnservice", nullptr, VARN_SERVICECFG_LAYER_OVERRIDE},
    {VARN_SERVICECFG_CONFLICT_SERVICE, "conflict_varnservice", nullptr, VARN_SERVICECFG_LAYER_OVERRIDE},
    {VARN_SERVICECFG_FIREWALL_SECTION, "firewall_section_map", nullptr, VARN_SERVICECFG_LAYER_OVERRIDE},
    {VARN_SERVICECFG_REQUEST_SERVICE, "request_service", nullptr, VARN_SERVICECFG_LAYER_OVERRIDE},
    {0, nullptr, nullptr, 0},
};

// Returns the static table itself; a reader must stop at the row whose key is null.
extern "C" const VARN_SERVICECFG_INFO *VARNServiceCfgConfigInfoTableGet(void)
{
    return VARN_SERVICECFG_INFO_TABLE;
}
