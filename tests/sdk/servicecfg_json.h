// Pieces of the service-configuration tests that need no device: a JSON
// reference and the items of a string list.
#ifndef TESTS_SDK_SERVICECFG_JSON_H
#define TESTS_SDK_SERVICECFG_JSON_H

#include <json-c/json.h>

#include <string>
#include <vector>

#include "vlibc.h"

namespace servicecfg_test {

using Names = std::vector<std::string>;

// One reference, released at the end of the scope.
struct Json {
    explicit Json(json_object *o = nullptr) : obj(o) {}
    ~Json() { json_object_put(obj); }
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;
    json_object *obj;
    std::string Text() const
    {
        return obj ? json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN) : "(null)";
    }
};

// The items of a string list, in order.
inline Names Items(const VLIBC_LIST *list)
{
    Names out;
    for (int i = 0; i < list->nItem; ++i)
        out.emplace_back(VLIBCListGet(list, i));
    return out;
}

}  // namespace servicecfg_test

#endif
