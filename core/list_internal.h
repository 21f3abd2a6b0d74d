// Layout helpers shared by the string-list source files; not public.
#ifndef VLIBC_LIST_INTERNAL_H
#define VLIBC_LIST_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vlibc.h"

namespace vlibc_list {

// The header is the fixed fields before the item pointers; both sizes are
// the platform's own (see the comment on VLIBC_LIST).
inline constexpr int kHeader = static_cast<int>(sizeof(VLIBC_LIST));
inline constexpr int kSlot = static_cast<int>(sizeof(char *));
inline constexpr int kMinSize = 512;

inline char *BlockEnd(VLIBC_LIST *list)
{
    return reinterpret_cast<char *>(list) + list->nSize;
}

// True when p points into the list's block. Compared as integers: the
// pointer may belong to an unrelated object.
inline bool InBlock(const VLIBC_LIST *list, const void *p)
{
    const auto begin = reinterpret_cast<std::uintptr_t>(list);
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    return at >= begin && at - begin < static_cast<std::uintptr_t>(list->nSize);
}

// Copies len bytes of text plus a NUL directly below pchTop and returns the
// copy. The caller has checked that the room is there.
inline char *PushText(VLIBC_LIST *list, const char *text, std::size_t len)
{
    list->pchTop -= len + 1;
    std::memmove(list->pchTop, text, len);
    list->pchTop[len] = '\0';
    return list->pchTop;
}

}  // namespace vlibc_list

#endif
