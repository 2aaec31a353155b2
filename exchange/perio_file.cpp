/*
 * Writes one exam as indented JSON and reads such a file back under strict checks. Writing builds
 * an order-keeping JSON tree from the exam, the proposal and the decision. Reading goes from an
 * open descriptor through a size-bounded buffer to the parser, whose callback drops members that
 * are not needed, and then through readers for teeth, inputs and decision that fill one Exam. A
 * failed check ends in refuse, which throws, so no half-filled exam reaches the caller. What the
 * writer rounds and names has to stay within what the reader accepts.
 */
#include "exchange/perio_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

namespace quorvel {

using perio::Entrance;
using perio::Exam;
using perio::Site;
using perio::SiteValues;
using perio::Tooth;

namespace {

using ordered = nlohmann::ordered_json;
using json = nlohmann::json;

ordered number_or_null(const std::optional<int>& value) {
    return value ? ordered(*value) : ordered(nullptr);
}

}  // namespace

namespace {

ordered text_or_null(const std::optional<std::string>& value) {
    return value ? ordered(*value) : ordered(nullptr);
}

ordered inputs_form(const Exam& exam) {
    const perio::Inputs& inputs = exam.inputs;
    ordered form = ordered::object();
    form["age"] = number_or_null(inputs.age);
    form["bone_loss_pct"] = number_or_null(
        inputs.bone_loss_pct
            ? std::optional<int>(static_cast<int>(std::lround(*inputs.bone_loss_pct)))
            : std::nullopt);
    form["teeth_lost"] = number_or_null(perio::teeth_lost_count(exam, inputs));
    form["smoking"] = inputs.smoking ? ordered(std::string(perio::smoking_code(*inputs.smoking)))
                                     : ordered(nullptr);
    form["diabetes"] = inputs.diabetes ? ordered(*inputs.diabetes) : ordered(nullptr);
    // As the value is signed: to one decimal.
    form["hba1c"] = inputs.hba1c ? ordered(std::round(*inputs.hba1c * 10) / 10) : ordered(nullptr);
    return form;
}

ordered diagnosis_form(const perio::Proposal& proposal,
                       const std::optional<perio::Decision>& decision) {
    ordered proposed = ordered::object();
    proposed["case"] = proposal.case_text;
    proposed["stage"] = text_or_null(proposal.stage);
    proposed["extent"] = text_or_null(proposal.extent);
    proposed["grade"] = text_or_null(proposal.grade);
    proposed["reasons"] = proposal.reasons;
    ordered form = ordered::object();
    form["proposal"] = std::move(proposed);
    // The decision's text form is parsed back into a tree so that it nests as an object instead of
    // appearing as a quoted string.
    form["decision"] =
        decision ? ordered::parse(perio::imported_decision_text(*decision)) : ordered(nullptr);
    return form;
}

}  // namespace

std::string exam_file_text(const std::string& chart_name, const Exam& exam) {
    return exam_file_text(chart_name, exam, perio::propose(exam, exam.inputs, {}), std::nullopt);
}

std::string exam_file_text(const std::string& chart_name, const Exam& exam,
                           const perio::Proposal& proposal,
                           const std::optional<perio::Decision>& decision) {
    // ordered_json keeps members in the order they are added, so the order of the assignments
    // below is the order in the file.
    ordered teeth = ordered::object();
    for (const int fdi : perio::TOOTH_CODES) {
        const Tooth& tooth = exam.tooth(fdi);
        ordered furcation = ordered::object();
        // Limited to the entrances this tooth has, because read_tooth refuses any other.
        for (const Entrance e : perio::furcation_entrances(fdi))
            furcation[std::string(perio::entrance_code(e))] =
                tooth.furcation[static_cast<std::size_t>(e)];
        ordered sites = ordered::object();
        for (const Site site : perio::ALL_SITES) {
            const SiteValues& values =
                tooth.sites[static_cast<std::size_t>(perio::site_index(site))];
            ordered record = ordered::object();
            record["pd"] = number_or_null(values.pd);
            record["rec"] = number_or_null(values.rec);
            record["bop"] = values.bop;
            record["sup"] = values.sup;
            record["plq"] = values.plq;
            sites[std::string(perio::site_code(site))] = std::move(record);
        }
        ordered record = ordered::object();
        record["missing"] = tooth.missing;
        record["implant"] = tooth.implant;
        record["mobility"] = tooth.mobility;
        record["furcation"] = std::move(furcation);
        record["sites"] = std::move(sites);
        teeth[std::to_string(fdi)] = std::move(record);
    }
    ordered file = ordered::object();
    file["chart"] = chart_name;
    file["taken_at"] = exam.taken_at;
    file["examiner"] = exam.examiner;
    file["finished"] = exam.finished;
    file["note"] = exam.note;
    file["teeth"] = std::move(teeth);
    file["inputs"] = inputs_form(exam);
    file["diagnosis"] = diagnosis_form(proposal, decision);
    // As the chart file: ASCII with \u escapes, and bytes that are no UTF-8
    // (only in data edited outside the program) as U+FFFD rather than a failure.
    return file.dump(2, ' ', true, ordered::error_handler_t::replace);
}

namespace {

// Far deeper than any exam file; bounds what a hostile file makes the reader keep.
constexpr std::size_t MAX_NESTING = 64;
// 64 shifted by 20 bits is 67,108,864 bytes. The file is held in memory whole, so this also bounds
// the buffer in read_exam_file.
constexpr std::size_t MAX_FILE_BYTES = std::size_t{64} << 20;

// These sets hold the names that keep lets through at each level. A member that a reader below
// asks for must be listed, or the parser drops it and the lookup reports it as missing. Other
// names at these levels are skipped without an error.
const std::set<std::string> TOP_MEMBERS = {"chart", "taken_at", "examiner", "finished",
                                           "note",  "teeth",    "inputs",   "diagnosis"};
const std::set<std::string> INPUT_MEMBERS = {"age",     "bone_loss_pct", "teeth_lost",
                                             "smoking", "diabetes",      "hba1c"};
const std::set<std::string> DECISION_MEMBERS = {"case",   "stage", "extent", "grade",
                                                "reason", "by",    "at"};
const std::set<std::string> TOOTH_MEMBERS = {"missing", "implant", "mobility", "furcation",
                                             "sites"};
const std::set<std::string> SITE_MEMBERS = {"pd", "rec", "bop", "sup", "plq"};

// Being noreturn, it lets the helpers below go straight on to use a value after its check, with no
// return in the failing branch.
[[noreturn]] void refuse(const std::string& message) {
    throw ExamFileError(message);
}

// A value as the file wrote it, cut short for a message.
std::string shown(const json& value) {
    // Replacing invalid bytes keeps dump from throwing while an error message is being built, and
    // with ASCII output the cut cannot split a multi-byte character. Above 40 characters, 37 and
    // three dots remain.
    std::string text = value.dump(-1, ' ', true, json::error_handler_t::replace);
    if (text.size() > 40)
        text = text.substr(0, 37) + "...";
    return text;
}

// The reference points into `object`, which must outlive it. A lookup in a value that is no object
// also ends in "is missing", as find then gives end().
const json& member(const json& object, const std::string& name, const std::string& where) {
    const auto found = object.find(name);
    if (found == object.end())
        refuse(where + name + " is missing");
    return *found;
}

bool flag(const json& object, const std::string& name, const std::string& where) {
    const json& value = member(object, name, where);
    if (!value.is_boolean())
        refuse(where + name + " " + shown(value) + " is not true or false");
    return value.get<bool>();
}

std::string text(const json& object, const std::string& name, const std::string& where) {
    const json& value = member(object, name, where);
    if (!value.is_string())
        refuse(where + name + " " + shown(value) + " is not text");
    return value.get<std::string>();
}

// A whole number from low to high; none only where `may_be_null`.
std::optional<int> whole(const json& object, const std::string& name, const std::string& where,
                         int low, int high, bool may_be_null) {
    const json& value = member(object, name, where);
    if (value.is_null() && may_be_null)
        return std::nullopt;
    const std::string range = std::to_string(low) + " to " + std::to_string(high);
    // A number written as 5.0 is parsed as floating point and is refused here, although its value
    // is whole.
    if (!value.is_number_integer())
        refuse(where + name + " " + shown(value) + " is not a whole number from " + range +
               (may_be_null ? " or null" : ""));
    // The parser keeps non-negative integers as unsigned. Comparing them unsigned stops
    // 18446744073709551615 from turning into -1 and passing a range that reaches below zero. That
    // branch tests just the upper bound, so low must be 0 or less.
    const bool in_range =
        value.is_number_unsigned()
            ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(high)
            : value.get<std::int64_t>() >= low && value.get<std::int64_t>() <= high;
    if (!in_range)
        refuse(where + name + " " + shown(value) + " is not " + range);
    return static_cast<int>(value.get<std::int64_t>());
}

const json& object_member(const json& object, const std::string& name, const std::string& where) {
    const json& value = member(object, name, where);
    if (!value.is_object())
        refuse(where + name + " is not an object");
    return value;
}

// Reads without a bounds check: at + count must not exceed the size of s. is_moment tests for 19
// characters first.
bool is_digits(const std::string& s, std::size_t at, std::size_t count) {
    for (std::size_t i = at; i < at + count; ++i)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

// Expects digits already tested by is_digits; with four at most, stoi neither throws nor
// overflows.
int number_at(const std::string& s, std::size_t at, std::size_t count) {
    return std::stoi(s.substr(at, count));
}

// "YYYY-MM-DD HH:MM:SS", a moment that exists.
bool is_moment(const std::string& s) {
    if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' ||
        s[16] != ':')
        return false;
    // Starts of year, month, day, hour, minute and second; the year alone has four digits.
    for (const std::size_t at : {0, 5, 8, 11, 14, 17})
        if (!is_digits(s, at, at == 0 ? 4 : 2))
            return false;
    const int year = number_at(s, 0, 4), month = number_at(s, 5, 2), day = number_at(s, 8, 2);
    // The month has to be checked before it serves as an index into days.
    if (month < 1 || month > 12 || day < 1)
        return false;
    // 2024-02-29 and 2000-02-29 pass but 1900-02-29 does not: a century year is a leap year only
    // when 400 divides it.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int days[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return day <= days[month - 1] && number_at(s, 11, 2) < 24 && number_at(s, 14, 2) < 60 &&
           number_at(s, 17, 2) < 60;
}

// pd and rec may be null but not absent; the flags must be true or false. The caller's `where`
// already names tooth and site, so a message from here is complete.
void read_site(const json& record, const std::string& where, SiteValues& site) {
    if (!record.is_object())
        refuse(where + "not an object");
    site.pd = whole(record, "pd", where, perio::PD_MIN, perio::PD_MAX, true);
    site.rec = whole(record, "rec", where, perio::REC_MIN, perio::REC_MAX, true);
    site.bop = flag(record, "bop", where);
    site.sup = flag(record, "sup", where);
    site.plq = flag(record, "plq", where);
}

void read_tooth(const json& record, int fdi, Tooth& tooth) {
    const std::string where = "tooth " + std::to_string(fdi) + ": ";
    if (!record.is_object())
        refuse(where + "not an object");
    tooth.missing = flag(record, "missing", where);
    tooth.implant = flag(record, "implant", where);
    // With may_be_null false, whole either returns a number or throws, so the optional can be
    // dereferenced. The same holds for the furcation values below.
    tooth.mobility = *whole(record, "mobility", where, 0, perio::MOBILITY_MAX, false);

    const json& furcation = object_member(record, "furcation", where);
    const std::vector<Entrance> entrances = perio::furcation_entrances(fdi);
    // Names are checked in this pass and values in the next. This one catches unknown entrances
    // and those that belong to other teeth; the next requires each entrance the tooth has.
    for (const auto& [code, value] : furcation.items()) {
        const std::optional<Entrance> e = perio::entrance_from_code(code);
        if (!e)
            refuse(where + "furcation " + shown(json(code)) + " is no furcation entrance");
        if (std::find(entrances.begin(), entrances.end(), *e) == entrances.end())
            refuse(where + "furcation " + code + ": the tooth has no such furcation entrance");
    }
    for (const Entrance e : entrances)
        tooth.furcation[static_cast<std::size_t>(e)] =
            *whole(furcation, std::string(perio::entrance_code(e)), where + "furcation ", 0,
                   perio::FURCATION_MAX, false);

    const json& sites = object_member(record, "sites", where);
    // keep lets any name through at this level, so a mistyped site is refused here instead of
    // being lost silently.
    for (const auto& [code, value] : sites.items())
        if (!perio::site_from_code(code))
            refuse(where + "sites: " + shown(json(code)) + " is no site");
    for (const Site site : perio::ALL_SITES) {
        const std::string code(perio::site_code(site));
        read_site(member(sites, code, where + "site "),
                  "tooth " + std::to_string(fdi) + ", site " + code + ": ",
                  tooth.sites[static_cast<std::size_t>(perio::site_index(site))]);
    }
}

// Keeps only the members an exam is read from, so that the memory a file
// costs follows what is read rather than the file's size (a proposal's reasons
// are never read). `top` is the file's member being parsed.
bool keep(std::string& top, int depth, json::parse_event_t event, const json& parsed) {
    // Tested before the kind of event is looked at, so it covers containers and values as well as
    // names, also in parts that are then dropped.
    if (static_cast<std::size_t>(depth) > MAX_NESTING)
        refuse("The file nests deeper than " + std::to_string(MAX_NESTING) + " levels");
    if (event != json::parse_event_t::key)
        return true;
    const std::string& name = parsed.get_ref<const std::string&>();
    // The parser reports top-level names at depth 1, tooth numbers at 2, tooth members at 3, site
    // and entrance codes at 4 and site members at 5. Under teeth, levels 2 and 4 pass unfiltered,
    // for read_exam_text and read_tooth to check.
    if (depth == 1) {
        // Events come in file order, so this stays right for everything nested below until the
        // next top-level name.
        top = name;
        return TOP_MEMBERS.count(name) != 0;
    }
    if (top == "teeth") {
        if (depth == 3)
            return TOOTH_MEMBERS.count(name) != 0;
        if (depth == 5)
            return SITE_MEMBERS.count(name) != 0;
    } else if (top == "inputs") {
        return depth != 2 || INPUT_MEMBERS.count(name) != 0;
    } else if (top == "diagnosis") {
        if (depth == 2)
            return name == "decision";
        if (depth == 3)
            return DECISION_MEMBERS.count(name) != 0;
    }
    return true;
}

// A choice among texts, or null.
std::optional<std::string> choice(const json& object, const std::string& name,
                                  const std::string& where,
                                  std::initializer_list<const char*> choices) {
    const json& value = member(object, name, where);
    if (value.is_null())
        return std::nullopt;
    // The match is exact, including case. A value of another kind, such as a number, falls through
    // to the refusal, which lists the choices.
    if (value.is_string())
        for (const char* c : choices)
            if (value.get_ref<const std::string&>() == c)
                return std::string(c);
    std::string listed;
    for (const char* c : choices)
        listed += std::string(listed.empty() ? "" : ", ") + "\"" + c + "\"";
    refuse(where + name + " " + shown(value) + " is not one of " + listed + " or null");
}

void read_inputs(const json& file, Exam& exam) {
    const auto found = file.find("inputs");
    // Without the object, the exam's inputs stay as they were constructed. Once it is there, each
    // member read below must be present, if only as null.
    if (found == file.end())
        return;
    const std::string where = "inputs: ";
    if (!found->is_object())
        refuse("inputs is not an object");
    const json& inputs = *found;
    perio::Inputs& out = exam.inputs;
    out.age = whole(inputs, "age", where, 0, 130, true);
    // Read as a whole percent, the form inputs_form writes, though the exam holds it as a double.
    const std::optional<int> bone = whole(inputs, "bone_loss_pct", where, 0, 100, true);
    out.bone_loss_pct = bone ? std::optional<double>(*bone) : std::nullopt;
    out.teeth_lost = whole(inputs, "teeth_lost", where, 0, perio::TEETH, true);
    // choice limits the code first, so smoking_from_code is given one of these three texts or is
    // not called.
    const std::optional<std::string> smoking =
        choice(inputs, "smoking", where, {"none", "under_10", "10_or_more"});
    out.smoking = smoking ? perio::smoking_from_code(*smoking) : std::nullopt;
    const json& diabetes = member(inputs, "diabetes", where);
    if (!diabetes.is_null() && !diabetes.is_boolean())
        refuse(where + "diabetes " + shown(diabetes) + " is not true, false or null");
    out.diabetes = diabetes.is_null() ? std::nullopt : std::optional<bool>(diabetes.get<bool>());
    const json& hba1c = member(inputs, "hba1c", where);
    if (!hba1c.is_null()) {
        // Counting in tenths serves both tests: 6.5 gives 65 and passes, while 7.25 gives 72.5,
        // half a step from a whole number, and is refused. The small tolerance is for decimals
        // that binary floating point cannot hold exactly. A value that is no number gets -1, which
        // is out of range too.
        const double tenths = hba1c.is_number() ? hba1c.get<double>() * 10 : -1;
        if (!hba1c.is_number() || std::abs(tenths - std::round(tenths)) > 1e-6 || tenths < 30 ||
            tenths > 200)
            refuse(where + "hba1c " + shown(hba1c) +
                   " is not a number from 3.0 to 20.0 with one decimal at most, or null");
        // Rounding removes what the tolerance let through, so the stored value is the double
        // nearest to the tenth.
        out.hba1c = std::round(tenths) / 10;
    }
}

void read_decision(const json& file, Exam& exam) {
    const auto found = file.find("diagnosis");
    if (found == file.end())
        return;
    if (!found->is_object())
        refuse("diagnosis is not an object");
    // diagnosis as a whole may be absent, but once it is there it must have a decision, with null
    // for none.
    const json& decision = member(*found, "decision", "diagnosis: ");
    if (decision.is_null())
        return;
    const std::string where = "diagnosis: decision: ";
    if (!decision.is_object())
        refuse("diagnosis: decision is not an object or null");
    perio::Decision d;
    d.case_text = *choice(
        decision, "case", where,
        {"Periodontitis", "Gingivitis, localised", "Gingivitis, generalised", "Gingival health"});
    d.stage = choice(decision, "stage", where, {"I", "II", "III", "IV"});
    d.extent =
        choice(decision, "extent", where, {"localised", "generalised", "molar/incisor pattern"});
    d.grade = choice(decision, "grade", where, {"A", "B", "C"});
    d.reason = text(decision, "reason", where);
    d.by = text(decision, "by", where);
    d.at = text(decision, "at", where);
    if (!is_moment(d.at))
        refuse(where + "at " + shown(json(d.at)) + " is not YYYY-MM-DD HH:MM:SS");
    const bool periodontitis = d.case_text == perio::CASE_PERIODONTITIS;
    // The first comparison catches periodontitis with a part missing. For another case with just a
    // stage, both of its sides are false, and the second test catches that.
    if (periodontitis != (d.stage && d.extent && d.grade) ||
        (!periodontitis && (d.stage || d.extent || d.grade)))
        refuse(where + (periodontitis ? "periodontitis needs a stage, an extent and a grade"
                                      : "stage, extent and grade are null without periodontitis"));
    // Built anew from the fields of d rather than copied from the file, so the stored text does
    // not depend on the file's spacing or member order.
    const std::string form = perio::imported_decision_text(d);
    // Text that is no UTF-8 is the one thing left that the stored form refuses.
    if (!perio::imported_decision_from_text(form))
        refuse(where + "reason or by is not UTF-8 text");
    exam.imported_decision = form;
}

}  // namespace

Exam read_exam_text(const std::string& bytes) {
    // The JSON parser would skip the mark silently, so it has to be looked for beforehand. For
    // text shorter than three bytes, the empty one included, the comparison is simply unequal.
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        refuse("The file begins with a UTF-8 byte-order mark");
    // The reader takes a NUL byte for the end of its input.
    if (bytes.find('\0') != std::string::npos)
        refuse("The file holds a NUL byte");
    json file;
    try {
        std::string top;
        file = json::parse(bytes, [&top](int depth, json::parse_event_t event, json& parsed) {
            return keep(top, depth, event, parsed);
        });
    } catch (const json::exception& error) {
        // Refusals thrown by the callback are ExamFileError, not json::exception, so they pass
        // this handler and keep their own message.
        refuse(std::string("The file is not JSON: ") + error.what());
    }
    if (!file.is_object())
        refuse("The file holds no JSON object");

    Exam exam;
    // The chart name must be present and be text, but the exam does not keep it.
    text(file, "chart", "");
    exam.taken_at = text(file, "taken_at", "");
    if (!is_moment(exam.taken_at))
        refuse("taken_at " + shown(json(exam.taken_at)) + " is not YYYY-MM-DD HH:MM:SS");
    exam.examiner = text(file, "examiner", "");
    exam.finished = flag(file, "finished", "");
    exam.note = text(file, "note", "");

    const json& teeth = object_member(file, "teeth", "");
    for (const auto& [code, value] : teeth.items()) {
        std::size_t used = 0;
        int fdi = 0;
        try {
            fdi = std::stoi(code, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        // The name must be two characters, both used by stoi. "18x" stops after two of three;
        // "018" is read to its end as 18 but is too long. The length test also catches an empty
        // name, where used and the size are both 0.
        if (used != code.size() || code.size() != 2 || !perio::tooth_index(fdi))
            refuse("teeth: " + shown(json(code)) + " is no permanent tooth");
    }
    // The loop above turns away names that are no tooth; this one requires each tooth in
    // TOOTH_CODES, whatever their order in the file.
    for (const int fdi : perio::TOOTH_CODES) {
        const auto found = teeth.find(std::to_string(fdi));
        if (found == teeth.end())
            refuse("tooth " + std::to_string(fdi) + " is not in the file");
        read_tooth(*found, fdi, exam.tooth(fdi));
    }
    read_inputs(file, exam);
    read_decision(file, exam);
    return exam;
}

namespace {

std::string grouped(std::uint64_t n) {
    std::string digits = std::to_string(n);
    // Working from the right leaves the positions still to come unshifted: 67108864 becomes
    // 67108,864 with i at 8, then 67,108,864 with i at 5, and i at 2 ends the loop.
    for (std::size_t i = digits.size(); i > 3; i -= 3)
        digits.insert(i - 3, ",");
    return digits;
}

// Names the kind for the refusal in read_exam_file. Directories are reported before this is
// called, and a symbolic link does not show up here because open follows it.
const char* file_kind(mode_t mode) {
    if (S_ISFIFO(mode))
        return "a named pipe";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a file";
}

// Owns the descriptor, so that it is closed on each way out of read_exam_file, exceptions
// included. A negative number from a failed open is left alone.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // A copy would close the same descriptor a second time, by when the number may belong to
    // another file.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

Exam read_exam_file(const std::filesystem::path& path) {
    const auto refused = [&](const std::string& reason) { refuse(reason + ": " + path.string()); };
    // Without waiting: opening a pipe for reading would wait for a writer.
    const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0)
        refused(std::strerror(errno));
    // The checks below use the open descriptor and not the path, so the file examined is the file
    // read, even if the path is replaced in between.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        refused(std::strerror(errno));
    // Opening a directory for reading succeeds, so the error that read would give is reported
    // here.
    if (S_ISDIR(st.st_mode))
        refused(std::strerror(EISDIR));
    if (!S_ISREG(st.st_mode))
        refused(std::string("Not a regular file (") + file_kind(st.st_mode) + ")");
    const std::string limit = "at most 64 MiB, " + grouped(MAX_FILE_BYTES) + " bytes";
    if (st.st_size > static_cast<off_t>(MAX_FILE_BYTES))
        refused("File too large for an exam file (" +
                grouped(static_cast<std::uint64_t>(st.st_size)) + " bytes; " + limit + ")");
    std::string bytes;
    // st_size has just been held to the limit, so this reservation is bounded as well. It saves
    // reallocations and does not decide how much is read.
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        // The end of the file, and not st_size, ends the loop, so a file whose length has changed
        // since fstat is read to its actual end.
        if (n == 0)
            break;
        if (n < 0) {
            // A signal interrupted the call before it delivered any bytes, so repeating it loses
            // nothing.
            if (errno == EINTR)
                continue;
            refused(std::strerror(errno));
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
        // A file that grows while it is read is held to the same bound.
        if (bytes.size() > MAX_FILE_BYTES)
            refused("File too large for an exam file (more than 64 MiB, " + limit + ")");
    }
    return read_exam_text(bytes);
}

}  // namespace quorvel
