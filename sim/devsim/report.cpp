// What devsim shows of a run (see report.h).
#include "report.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

namespace devsim {

namespace {

std::string JsonString(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string JsonArray(const std::vector<std::string> &items)
{
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i)
        out += (i ? ", " : "") + JsonString(items[i]);
    return out + "]";
}

// Keys come out in the map's sorted order, and each appears once.
std::string JsonObject(const std::map<std::string, std::string> &items)
{
    std::string out = "{";
    bool first = true;
    for (const auto &[k, v] : items) {
        out += (first ? "" : ", ") + JsonString(k) + ": " + JsonString(v);
        first = false;
    }
    return out + "}";
}

// One line of a layer file for the report: its blanks and line breaks
// squeezed.
std::string OneLine(const std::string &text)
{
    std::string out;
    // Every run of blanks becomes one space and leading and trailing blanks go: "a  \n b\n" gives
    // "a b".
    for (char c : text) {
        const bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\r';
        if (blank && (out.empty() || out.back() == ' '))
            continue;
        out += blank ? ' ' : c;
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

void PrintServices(std::FILE *out, const ServiceLayers &s)
{
    // Each name carries its leading space, so an empty list prints " (none)" right after the colon
    // in the same layout.
    auto names = [](const std::vector<std::string> &v) {
        std::string text;
        for (const auto &n : v)
            text += " " + n;
        return text.empty() ? std::string(" (none)") : text;
    };
    std::fprintf(out, "service definitions:%s\n", names(s.definition).c_str());
    std::fprintf(out, "invalid definitions moved aside:%s\n", names(s.error).c_str());
    // Both upper layers are printed the same way, each title paired with a pointer to its
    // name-to-text map.
    for (const auto &[title, files] : {std::pair{"override layer", &s.override_layer}, {"run layer", &s.run}}) {
        std::fprintf(out, "%s:%s\n", title, files->empty() ? " (none)" : "");
        for (const auto &[name, text] : *files)
            std::fprintf(out, "  %s: %s\n", name.c_str(), OneLine(text).c_str());
    }
}

// R and S both name the end; an unknown stage, or 0 when none was read, gives an empty name.
const char *StageName(char stage)
{
    switch (stage) {
    case 'A': return "analysis";
    case 'P': return "flash";
    case 'C': return "post-action";
    case 'R':
    case 'S': return "end";
    default: return "";
    }
}

// A killed updater is shown as 128 plus the signal with the signal's name; otherwise DescribeExit
// gives a name and meaning, printed "N NAME: meaning" or, with no name, "N (meaning)", and the
// stage is added only for a nonzero exit with a stage read.
std::string ExitLine(const RunReport &r)
{
    const sim::RunResult &run = r.outcome->run;
    if (run.signal) {
        const char *name = strsignal(run.signal);
        return std::to_string(r.exit) + " (the updater was killed by signal " + std::to_string(run.signal) +
               (name ? std::string(", ") + name : std::string()) + ")";
    }
    const ExitDescription d = DescribeExit(r.exit, r.stage);
    std::string line = std::to_string(r.exit);
    if (!d.name.empty())
        line += " " + d.name;
    line += (d.name.empty() ? " (" : ": ") + d.meaning + (d.name.empty() ? ")" : "");
    if (r.exit != 0 && r.stage)
        line += std::string(", in the stage ") + r.stage + " (" + StageName(r.stage) + ")";
    return line;
}

}  // namespace

void ProgressBar::Draw(const std::string &raw)
{
    if (!on_)
        return;
    // Lines are compared after NormalizeProgress, so polling the same progress again and again
    // draws nothing new.
    const std::string line = sim::NormalizeProgress(raw);
    if (line.empty() || line == last_)
        return;
    last_ = line;
    char stage = '?';
    int value = 0;
    // Anything not of the form "X:N" keeps stage '?' and value 0; atoi reads the digits after the
    // colon.
    if (line.size() >= 3 && line[1] == ':') {
        stage = line[0];
        value = std::atoi(line.c_str() + 2);
    }
    // R:0 and S:0 are the end of a good run: a full bar. A negative value
    // is a failure with its code: the bar stays where the run got to.
    const bool done = (stage == 'R' || stage == 'S') && value == 0;
    // A negative value keeps the previous last_shown_, and values above 100 are clamped: "P:150"
    // draws a full bar.
    if (value >= 0)
        last_shown_ = done ? 100 : value > 100 ? 100 : value;
    constexpr int kWidth = 40;
    // 55% fills 55*40/100 = 22 places with '#' and leaves 18 '-'.
    const int filled = last_shown_ * kWidth / 100;
    std::string bar(static_cast<size_t>(filled), '#');
    bar += std::string(static_cast<size_t>(kWidth - filled), '-');
    // "\r" goes back to the start of the line, and the padded fields overwrite the tail of a
    // longer line drawn before.
    if (value < 0)
        std::fprintf(out_, "\r[%s]  %c  failed, code %-6d", bar.c_str(), stage, -value);
    else
        std::fprintf(out_, "\r[%s]  %c %4d%%  %-12s", bar.c_str(), stage, value, done ? "done" : StageName(stage));
    std::fflush(out_);
    // Finish uses this to end the bar's line only when something was drawn.
    drawn_ = true;
}

void ProgressBar::Finish()
{
    if (drawn_)
        std::fprintf(out_, "\n");
    // Cleared so a second Finish prints no extra newline.
    drawn_ = false;
}

namespace {

// The files with their sizes and checksums, for the JSON and the report.
std::string JsonFiles(const std::vector<sim::FileSum> &files)
{
    // Each object goes on its own line indented four, with the closing bracket indented two for
    // the top-level object; an empty list gives "[]".
    std::string out = "[";
    for (size_t i = 0; i < files.size(); ++i)
        out += (i ? ",\n    " : "\n    ") + std::string("{\"name\": ") + JsonString(files[i].name) +
               ", \"size\": " + std::to_string(files[i].size) + ", \"cksum\": " +
               std::to_string(files[i].cksum) + "}";
    return out + (files.empty() ? "]" : "\n  ]");
}

void PrintFiles(std::FILE *out, const char *title, const std::vector<sim::FileSum> &files)
{
    std::fprintf(out, "%s%s\n", title, files.empty() ? " (none)" : "");
    for (const auto &f : files)
        std::fprintf(out, "  %-40s %12llu  %u\n", f.name.c_str(), static_cast<unsigned long long>(f.size),
                     f.cksum);
}

}  // namespace

// The sections go in a fixed order and the verdict block comes last, so a script or reader finds
// the exit status, the media and the kept root at the end.
void PrintReport(std::FILE *out, const RunReport &r)
{
    const sim::UpdateOutcome &o = *r.outcome;
    std::fprintf(out, "final progress: %s\n", o.progress_final.empty() ? "(none)" : o.progress_final.c_str());
    std::fprintf(out, "progress:      ");
    for (const auto &p : o.progress)
        std::fprintf(out, " %s", p.c_str());
    std::fprintf(out, "%s\n", o.progress.empty() ? " (none)" : "");
    std::fprintf(out, "system call 405:");
    for (const auto &c : o.syscalls)
        std::fprintf(out, " [%s]", c.c_str());
    std::fprintf(out, "%s\n", o.syscalls.empty() ? " (none)" : "");
    std::fprintf(out, "history:%s\n", o.history_raw.empty() ? " (none)" : "");
    for (const auto &h : o.history_raw)
        std::fprintf(out, "  %s\n", h.c_str());
    std::fprintf(out, "message file:%s\n", o.message.empty() ? " (none)" : "");
    for (const auto &[k, v] : o.message)
        std::fprintf(out, "  %s=\"%s\"\n", k.c_str(), v.c_str());
    if (o.reason) {
        std::fprintf(out, "pre-check reason file:\n");
        for (const auto &[k, v] : *o.reason)
            std::fprintf(out, "  %s=%s\n", k.c_str(), v.c_str());
    }
    std::fprintf(out, "syslog:%s\n", o.syslog.empty() ? " (none)" : "");
    for (const auto &l : o.syslog)
        std::fprintf(out, "  %s\n", l.c_str());
    // What the programs the updater ran printed (dd's statistics): above
    // the verdict, never after it.
    for (const auto &[what, text] : {std::pair{"standard output", &o.run.stdout_text},
                                     std::pair{"standard error", &o.run.stderr_text}}) {
        if (text->empty())
            continue;
        std::fprintf(out, "%s of the updater:\n", what);
        std::istringstream in(*text);
        for (std::string line; std::getline(in, line);)
            std::fprintf(out, "  %s\n", line.c_str());
    }

    // What the boot partition holds now, and the kernel's install count.
    if (!o.boot_partition.device.empty()) {
        // An empty device name means no boot partition was read, and the section is skipped; the
        // temporary built from the error lives until the end of the fprintf call, so its c_str
        // stays valid there.
        std::fprintf(out, "boot partition %s after the run:%s\n", o.boot_partition.device.c_str(),
                     o.boot_partition.error.empty() ? "" : (" " + o.boot_partition.error).c_str());
        for (const sim::BootFile &f : o.boot_partition.files)
            std::fprintf(out, "  %-24s %10zu bytes  cksum %u\n", f.name.c_str(), f.content.size(), f.cksum);
    }
    std::fprintf(out, "install flag:   %d\n", o.install_flag);
    PrintFiles(out, "placed on /volume1:", r.placement);
    if (r.recovery)
        PrintFiles(out, "recovery directory /.varn/patch of the system partition:", *r.recovery);
    else
        std::fprintf(out, "recovery directory /.varn/patch of the system partition: (none)\n");

    // A fault that never met its request tested nothing.
    if (!o.unfired_faults.empty()) {
        std::fprintf(out, "faults that never fired:\n");
        for (const auto &f : o.unfired_faults)
            std::fprintf(out, "  %s\n", f.c_str());
    }

    if (r.services_given)
        PrintServices(out, r.services);

    std::fprintf(out, "== verdict ==\n");
    std::fprintf(out, "exit status:    %s\n", ExitLine(r).c_str());
    for (const MediaOutcome &m : r.media)
        std::fprintf(out, "%-15s %s\n", (m.label + ":").c_str(), m.summary.c_str());
    // A failed --keep is shown before any root path; with neither a path nor an error the root was
    // not asked for.
    if (!r.keep_error.empty())
        std::fprintf(out, "device root:    NOT kept: %s\n", r.keep_error.c_str());
    else if (!r.root.empty())
        std::fprintf(out, "device root:    kept in %s\n", r.root.c_str());
    else
        std::fprintf(out, "device root:    not kept (--keep DIR keeps it)\n");
    std::fflush(out);
}

// Every field line ends with ",\n" except stderr; the optional root and root_error fields bring
// their own leading ",\n", so the object never has a trailing comma.
std::string Json(const RunReport &r)
{
    const sim::UpdateOutcome &o = *r.outcome;
    std::ostringstream j;
    j << "{\n";
    j << "  \"exit\": " << r.exit << ",\n";
    const ExitDescription d = DescribeExit(r.exit, r.stage);
    // With a signal, the name is empty and the meaning fixed, since DescribeExit is given 128 plus
    // the signal, not an exit status the updater chose.
    j << "  \"exit_name\": " << JsonString(o.run.signal ? "" : d.name) << ",\n";
    j << "  \"exit_meaning\": " << JsonString(o.run.signal ? "killed by a signal" : d.meaning) << ",\n";
    j << "  \"signal\": " << o.run.signal << ",\n";
    j << "  \"progress\": " << JsonArray(o.progress) << ",\n";
    j << "  \"progress_final\": " << JsonString(o.progress_final) << ",\n";
    j << "  \"history\": " << JsonArray(o.history) << ",\n";
    j << "  \"message\": " << JsonObject(o.message) << ",\n";
    // The pre-check's verdict and reason (-p); null when it wrote none.
    j << "  \"customized_reason\": " << (o.reason ? JsonObject(*o.reason) : "null") << ",\n";
    j << "  \"syslog\": " << JsonArray(o.syslog) << ",\n";
    j << "  \"syscalls\": " << JsonArray(o.syscalls) << ",\n";
    // The kernel server's journal: its own JSON objects, one per event.
    j << "  \"journal\": [";
    for (size_t i = 0; i < o.kernel_journal.size(); ++i)
        j << (i ? ",\n    " : "\n    ") << o.kernel_journal[i].line;
    j << (o.kernel_journal.empty() ? "]" : "\n  ]") << ",\n";
    j << "  \"unfired_faults\": " << JsonArray(o.unfired_faults) << ",\n";
    // The service configuration after the run: names of the definitions
    // and of those moved aside, the files of the two upper layers.
    j << "  \"services\": {\"definition\": " << JsonArray(r.services.definition)
      << ", \"error\": " << JsonArray(r.services.error) << ", \"override\": " << JsonObject(r.services.override_layer)
      << ", \"run\": " << JsonObject(r.services.run) << "},\n";
    j << "  \"placement\": " << JsonFiles(r.placement) << ",\n";
    // Both recovery and recovery_list are null when there is no recovery directory, so scripts can
    // tell none from an empty one.
    j << "  \"recovery\": " << (r.recovery ? JsonFiles(*r.recovery) : "null") << ",\n";
    j << "  \"recovery_list\": " << (r.recovery ? JsonString(r.recovery_list) : "null") << ",\n";
    // What the run did to the storage: "flash", "boot_partition".
    for (const MediaOutcome &m : r.media) {
        // Blanks in a label become underscores to make the key, so "boot partition" becomes
        // "boot_partition", which the check below matches.
        std::string key = m.label;
        for (char &c : key)
            if (c == ' ')
                c = '_';
        // Parts keep the vector's order and are written as one JSON object, name to state.
        j << "  " << JsonString(key) << ": {\"outcome\": " << JsonString(m.summary) << ", \"parts\": {";
        for (size_t i = 0; i < m.parts.size(); ++i)
            j << (i ? ", " : "") << JsonString(m.parts[i].first) << ": " << JsonString(m.parts[i].second);
        j << "}";
        // The boot partition's files after the run, for scripts to check.
        if (key == "boot_partition" && !o.boot_partition.device.empty()) {
            j << ", \"device\": " << JsonString(o.boot_partition.device);
            if (!o.boot_partition.error.empty())
                j << ", \"error\": " << JsonString(o.boot_partition.error);
            j << ", \"files\": [";
            for (size_t i = 0; i < o.boot_partition.files.size(); ++i) {
                const sim::BootFile &f = o.boot_partition.files[i];
                j << (i ? ",\n    " : "\n    ") << "{\"name\": " << JsonString(f.name)
                  << ", \"size\": " << f.content.size() << ", \"cksum\": " << f.cksum << "}";
            }
            j << (o.boot_partition.files.empty() ? "]" : "\n  ]");
        }
        j << "},\n";
    }
    // The install flag and the updater's own output follow the media keys, stdout and stderr as
    // escaped strings.
    j << "  \"install_flag\": " << o.install_flag << ",\n";
    j << "  \"stdout\": " << JsonString(o.run.stdout_text) << ",\n";
    j << "  \"stderr\": " << JsonString(o.run.stderr_text);
    if (!r.root.empty())
        j << ",\n  \"root\": " << JsonString(r.root);
    if (!r.keep_error.empty())
        j << ",\n  \"root_error\": " << JsonString(r.keep_error);
    j << "\n}\n";
    return j.str();
}

}  // namespace devsim
