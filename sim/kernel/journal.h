// The kernel server's event journal: one JSON object per line, appended as
// things happen, so a test can read it during or after a run.
//
// Every line has "seq" (1, 2, ...) and "event"; device events add "dev"
// ("mtd3") and "part" (the partition's name); requests add "result" ("ok" or
// the errno name, e.g. "EROFS"), and "fault": true with "plan" (the index of
// the plan item, flash_faults.h) when the fault plan changed them. A request
// that needs a descriptor opened for writing fails with EPERM on one opened
// read-only. The events and their other fields:
//
//   open              mode ("O_RDONLY", "O_WRONLY", "O_RDWR")
//   MEMGETINFO        size, erasesize
//   MEMERASE          start, length (in the device), flash (start on the
//                     flash); erased (bytes) when it failed part-way
//   MEMLOCK/MEMUNLOCK start, length, flash
//   MODIFY_PART_SIZE  start, size (new window), old_start, old_size
//   MODIFY_FIS_ENTRY  name, start, size, datalen, record (its index when found)
//   ioctl             cmd (an unknown request, "0x%08X"), result "ENOTTY"
//                     (or "EPERM" on a read-only descriptor)
//   read              offset, length: a run of contiguous reads (calls: how
//                     many), or one failed read (the fault's errno)
//   write             offset, length: a run of contiguous writes that went
//                     through (calls: how many), or one refused write
//                     (result ENOSPC, EROFS or the fault's errno); unerased
//                     and unerased_offset: bytes programmed that were not
//                     erased (not 0xFF) before, and the first of them; a
//                     short or partial write adds programmed (bytes)
//   read_corrupt      offset: a read-back that the fault plan changed
//   stuck             offset, flash, value: a byte that an erase could not
//                     set back to 0xFF
//   install_flag      value (the text written), count (after), result
//   dyn_module        value (the text written), result
#ifndef SIMKERNEL_JOURNAL_H
#define SIMKERNEL_JOURNAL_H

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "unique_fd.h"

namespace simkernel {

// An event being put together by the server.
class JournalEvent {
public:
    explicit JournalEvent(std::string_view name);
    JournalEvent &Str(std::string_view key, std::string_view value);
    JournalEvent &Num(std::string_view key, uint64_t value);
    JournalEvent &Bool(std::string_view key, bool value);
    const std::string &name() const { return name_; }
    std::string Line(uint64_t seq) const;

private:
    std::string name_;
    std::string fields_;
};

class JournalWriter {
public:
    // An empty path journals nothing.
    explicit JournalWriter(const std::string &path);
    bool ok() const { return ok_; }
    void Append(const JournalEvent &event);

private:
    UniqueFd fd_;
    bool ok_ = true;
    uint64_t seq_ = 0;
};

// One line of the journal, as a test reads it.
struct JournalEntry {
    uint64_t seq = 0;
    std::string event;
    std::map<std::string, std::string> strings;
    std::map<std::string, uint64_t> numbers;
    bool fault = false;
    std::string line;  // the JSON text

    std::string Str(const std::string &key) const;
    uint64_t Num(const std::string &key, uint64_t fallback = 0) const;
    bool Has(const std::string &key) const { return strings.count(key) || numbers.count(key); }
    std::string dev() const { return Str("dev"); }
    std::string part() const { return Str("part"); }
    std::string result() const { return Str("result"); }
    bool ok() const { return Str("result") == "ok"; }
};

std::vector<JournalEntry> ReadJournal(const std::string &path);
// The entries with this event name, optionally only of one partition.
std::vector<JournalEntry> Select(const std::vector<JournalEntry> &journal, std::string_view event,
                                 std::string_view part = {});
// The whole journal as one JSON array text ("[]" when there is none).
std::string JournalJsonArray(const std::string &path);

}  // namespace simkernel

#endif
