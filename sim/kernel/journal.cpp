/*
 * Builds journal lines and reads them back. JournalEvent gathers a name and its fields as
 * ready-escaped JSON text, and JournalWriter numbers each event and appends its line to the file
 * in one write call. ReadJournal parses the file line by line into JournalEntry maps that Select
 * filters, and JournalJsonArray joins the raw lines into one array. The writer and the readers
 * share only the file and its one-object-per-line format.
 */
#include "journal.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>

#include <fcntl.h>
#include <json-c/json.h>
#include <unistd.h>

namespace simkernel {

namespace {

void AppendQuoted(std::string &out, std::string_view s)
{
    out += '"';
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c >= 0x7F) {
                // Bytes outside printable ASCII (the journal must stay valid
                // UTF-8 whatever a test writes) as \u00XX.
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

// Fields always follow the event name, so every fragment starts with its comma: Str("dev", "mtd3")
// adds ,"dev":"mtd3".
void AppendKey(std::string &out, std::string_view key)
{
    out += ',';
    AppendQuoted(out, key);
    out += ':';
}

}  // namespace

JournalEvent::JournalEvent(std::string_view name) : name_(name) {}

JournalEvent &JournalEvent::Str(std::string_view key, std::string_view value)
{
    AppendKey(fields_, key);
    AppendQuoted(fields_, value);
    return *this;
}

JournalEvent &JournalEvent::Num(std::string_view key, uint64_t value)
{
    AppendKey(fields_, key);
    fields_ += std::to_string(value);
    return *this;
}

JournalEvent &JournalEvent::Bool(std::string_view key, bool value)
{
    AppendKey(fields_, key);
    fields_ += value ? "true" : "false";
    return *this;
}

// The fields come after seq and event in the order they were added, and repeated keys are not
// merged. Line(3) of an event "open" with mode O_RDONLY gives
// {"seq":3,"event":"open","mode":"O_RDONLY"} and a newline.
std::string JournalEvent::Line(uint64_t seq) const
{
    std::string line = "{\"seq\":" + std::to_string(seq) + ",\"event\":";
    AppendQuoted(line, name_);
    line += fields_;
    line += "}\n";
    return line;
}

// Without a path fd_ stays empty and ok_ stays true, so a writer with no journal still reports ok
// and drops every event.
JournalWriter::JournalWriter(const std::string &path)
{
    if (path.empty())
        return;
    fd_.reset(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    ok_ = static_cast<bool>(fd_);
}

void JournalWriter::Append(const JournalEvent &event)
{
    // The number advances even with no file, so seq values follow the order of Append calls from
    // 1.
    const std::string line = event.Line(++seq_);
    if (!fd_)
        return;
    // One write per line, so a reader never sees half a line in the middle.
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t n = write(fd_.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
            continue;
        // A failing write leaves the rest of the line unwritten and is not reported to the caller.
        if (n <= 0)
            return;
        rest.remove_prefix(static_cast<size_t>(n));
    }
}

std::string JournalEntry::Str(const std::string &key) const
{
    auto it = strings.find(key);
    return it == strings.end() ? std::string() : it->second;
}

uint64_t JournalEntry::Num(const std::string &key, uint64_t fallback) const
{
    auto it = numbers.find(key);
    return it == numbers.end() ? fallback : it->second;
}

std::vector<JournalEntry> ReadJournal(const std::string &path)
{
    std::vector<JournalEntry> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::unique_ptr<json_object, int (*)(json_object *)> obj(json_tokener_parse(line.c_str()), &json_object_put);
        // Lines that are not one JSON object, such as a half-written last line, are skipped.
        if (!obj || !json_object_is_type(obj.get(), json_type_object))
            continue;
        JournalEntry e;
        e.line = line;
        json_object_object_foreach(obj.get(), key, val)
        {
            const std::string k = key;
            // Integers go to numbers and strings to strings, except seq and event, which get their
            // own fields; of booleans only fault is kept, and values of any other type are
            // dropped.
            if (json_object_is_type(val, json_type_int)) {
                const uint64_t v = json_object_get_uint64(val);
                if (k == "seq")
                    e.seq = v;
                else
                    e.numbers[k] = v;
            } else if (json_object_is_type(val, json_type_boolean)) {
                if (k == "fault")
                    e.fault = json_object_get_boolean(val) != 0;
            } else if (json_object_is_type(val, json_type_string)) {
                if (k == "event")
                    e.event = json_object_get_string(val);
                else
                    e.strings[k] = json_object_get_string(val);
            }
        }
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<JournalEntry> Select(const std::vector<JournalEntry> &journal, std::string_view event,
                                 std::string_view part)
{
    std::vector<JournalEntry> out;
    // An empty part matches every entry; a named one needs an equal "part" string.
    for (const JournalEntry &e : journal)
        if (e.event == event && (part.empty() || e.part() == part))
            out.push_back(e);
    return out;
}

std::string JournalJsonArray(const std::string &path)
{
    std::string out = "[";
    std::ifstream in(path);
    std::string line;
    bool first = true;
    // Lines are copied as they are, without parsing; a missing or empty file gives "[]".
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        if (!first)
            out += ",";
        out += line;
        first = false;
    }
    out += "]";
    return out;
}

}  // namespace simkernel
