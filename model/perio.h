#pragma once

// The periodontal exam as plain data: what one sitting recorded, and the one
// unit every store, merge, change record and key works in (a value at a key).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::perio {

inline constexpr int TEETH = 32;
inline constexpr int SITES_PER_TOOTH = 6;

// Permanent teeth by FDI code in the order they are drawn, as the dentist faces
// the patient: the upper arch 18..11 21..28, then the lower arch 48..41 31..38.
// A tooth's index into Exam::teeth is its place here.
inline constexpr std::array<int, TEETH> TOOTH_CODES = {18, 17, 16, 15, 14, 13, 12, 11, 21, 22, 23,
                                                       24, 25, 26, 27, 28, 48, 47, 46, 45, 44, 43,
                                                       42, 41, 31, 32, 33, 34, 35, 36, 37, 38};

// The place of an FDI code in TOOTH_CODES; none for a code that is no
// permanent tooth.
std::optional<int> tooth_index(int fdi);
bool is_upper(int fdi);
// Molar (x6-x8), first molar (x6), incisor (x1-x2), first premolar (x4).
bool is_molar(int fdi);
bool is_first_molar(int fdi);
bool is_incisor(int fdi);
// Whether two teeth stand next to each other in one arch (11 and 21 do; 15 and
// 13 do not, whatever is missing between them).
bool are_adjacent(int fdi_a, int fdi_b);

// Six sites a tooth, three a side, in this order (the index of Tooth::sites).
enum class Site { DB, B, MB, DL, L, ML };
inline constexpr std::array<Site, SITES_PER_TOOTH> ALL_SITES = {Site::DB, Site::B, Site::MB,
                                                                Site::DL, Site::L, Site::ML};
inline constexpr int site_index(Site site) {
    return static_cast<int>(site);
}
// "DB", "B", "MB", "DL", "L", "ML": the stored and exported code.
std::string_view site_code(Site site);
std::optional<Site> site_from_code(std::string_view code);
// The label drawn for the site of a tooth: the code, but DP, P, MP on the
// oral side of an upper tooth.
std::string site_label(Site site, int fdi);
// The words a screen reader says: "distobuccal", "buccal", "mesiobuccal";
// "distopalatal", "palatal", "mesiopalatal" above; "distolingual", "lingual",
// "mesiolingual" below.
std::string site_words(Site site, int fdi);
bool is_facial(Site site);
// DB, MB, DL, ML.
bool is_interdental(Site site);

// Furcation entrances, in this order (the index of Tooth::furcation).
enum class Entrance { B, L, M, D };
inline constexpr int ENTRANCES = 4;
std::string_view entrance_code(Entrance entrance);
std::optional<Entrance> entrance_from_code(std::string_view code);
// The entrances a tooth has: upper molars B, M, D; lower molars B, L; upper
// first premolars M, D; none for any other tooth. In the order of the export
// form (B, L, M, D as they occur).
std::vector<Entrance> furcation_entrances(int fdi);

inline constexpr int PD_MIN = 0, PD_MAX = 19;
inline constexpr int REC_MIN = -9, REC_MAX = 19;
inline constexpr int MOBILITY_MAX = 3, FURCATION_MAX = 3;

struct SiteValues {
    std::optional<int> pd;   // probing depth, mm; none: not probed
    std::optional<int> rec;  // margin below the junction, mm (negative: above it)
    bool bop = false, sup = false, plq = false;
    bool operator==(const SiteValues& other) const;
    bool operator!=(const SiteValues& other) const { return !(*this == other); }
};

// PD + REC; none unless both were entered.
std::optional<int> cal(const SiteValues& site);

struct Tooth {
    bool missing = false;
    bool implant = false;
    int mobility = 0;
    std::array<int, ENTRANCES> furcation{};  // by Entrance; only its tooth's count
    std::array<SiteValues, SITES_PER_TOOTH> sites{};
    bool operator==(const Tooth& other) const;
    bool operator!=(const Tooth& other) const { return !(*this == other); }
};

enum class Smoking { none, under_10, ten_or_more };
// "none", "under_10", "10_or_more": the stored and exported code.
std::string_view smoking_code(Smoking smoking);
std::optional<Smoking> smoking_from_code(std::string_view code);

// What an exam records beyond the probing; each none when it was not entered.
struct Inputs {
    std::optional<int> age;               // years
    std::optional<double> bone_loss_pct;  // radiographic, at the worst tooth, % of the root
    std::optional<int> teeth_lost;        // to periodontitis, as a count
    // Teeth marked as lost to periodontitis (FDI codes, in TOOTH_CODES order as
    // an exam keeps them); used only when the count is not entered, and then
    // each marked tooth that is not a natural tooth in the exam (missing, or an
    // implant in its place) counts once.
    std::vector<int> teeth_lost_marked;
    std::optional<Smoking> smoking;
    std::optional<bool> diabetes;  // false: none
    std::optional<double> hba1c;   // %, the last measured; counts unless diabetes is false
    bool operator==(const Inputs& other) const;
    bool operator!=(const Inputs& other) const { return !(*this == other); }
};

struct Exam {
    std::int64_t id = 0;   // the store's; 0 for one not stored
    std::string taken_at;  // "YYYY-MM-DD HH:MM:SS", as the chart's history times
    std::string examiner;  // the person the change records name
    std::string note;
    bool finished = false;
    std::array<Tooth, TEETH> teeth{};  // by tooth_index
    Inputs inputs;
    // The clinician's diagnosis as decision_text writes it (who and when are
    // its change's), and a file's record of one as imported_decision_text
    // writes it; none when there is none.
    std::optional<std::string> decision;
    std::optional<std::string> imported_decision;

    Tooth& tooth(int fdi);  // std::out_of_range for a code that is no permanent tooth
    const Tooth& tooth(int fdi) const;
};

// What one value of an exam is. Site fields (pd, rec, bop, sup, plq) have the
// site as `part`; furcation has the entrance; the tooth's other fields
// (lost_to_perio among them) have part 0; note, finished, the inputs (age to
// hba1c) and the two decisions are the exam's own and have tooth 0 and part 0.
// Stored codes keep their meaning: new fields go at the end.
enum class Field {
    pd,
    rec,
    bop,
    sup,
    plq,
    missing,
    implant,
    mobility,
    furcation,
    note,
    finished,
    age,
    bone_loss_pct,
    teeth_lost,
    smoking,
    diabetes,
    hba1c,
    lost_to_perio,
    decision,
    imported_decision
};
// "pd", "rec", "bop", "sup", "plq", "missing", "implant", "mobility",
// "furcation", "note", "finished", "age", "bone_loss_pct", "teeth_lost",
// "smoking", "diabetes", "hba1c", "lost_to_perio", "decision",
// "imported_decision": the stored code.
std::string_view field_code(Field field);
std::optional<Field> field_from_code(std::string_view code);
bool is_site_field(Field field);
// The fields that have tooth 0: note, finished, the inputs, the decisions.
bool is_exam_field(Field field);

struct ValueKey {
    int tooth = 0;  // FDI code; 0 for the exam's own fields
    Field field = Field::pd;
    int part = 0;  // site_index, the Entrance's index, or 0
    bool operator==(const ValueKey& other) const;
    bool operator!=(const ValueKey& other) const { return !(*this == other); }
    bool operator<(const ValueKey& other) const;
};

ValueKey site_key(int fdi, Site site, Field field);
// Whether the key names a value an exam has: a permanent tooth, a site field
// at a site, a furcation entrance its tooth has, tooth 0 only for the exam's
// own fields.
bool is_valid_key(const ValueKey& key);
// "16 DB pd", "16 furcation M", "16 mobility", "note": for messages and logs.
std::string key_text(const ValueKey& key);

// Every value is stored and signed as text, in one form only: a number in
// decimal ("-2", "12"), a flag as "1" or "0", the note as itself, smoking by
// its code, hba1c with one decimal at most and none when it is 0 ("6.5",
// "7"), a decision as its JSON text; none is a value not entered (pd, rec and
// the inputs and decisions). The text of the key's value in the exam; none
// when it is empty. bone_loss_pct and hba1c held with more precision than
// their form are written rounded to it.
std::optional<std::string> value_text(const Exam& exam, const ValueKey& key);
// Whether `value` is one the key may hold: pd 0..19 or none, rec -9..19 or
// none, flags "0"/"1", mobility and furcation 0..3, the note any text; or
// none, age 0..130, bone_loss_pct 0..100, teeth_lost 0..32, a smoking code,
// diabetes "0"/"1", hba1c 3.0..20.0, a decision's text in the form its
// writer gives.
bool is_valid_value(const ValueKey& key, const std::optional<std::string>& value);
// Sets the key's value; std::invalid_argument for an invalid key or value.
void apply_value(Exam& exam, const ValueKey& key, const std::optional<std::string>& value);

// Every key of an exam, in a fixed order (note and finished, then tooth by
// TOOTH_CODES: its fields, then its sites' fields; then the inputs, each
// tooth's lost_to_perio, decision and imported_decision); furcation keys only
// for the entrances the tooth has.
std::vector<ValueKey> all_keys();
// The keys whose values differ between two exams, in all_keys order.
std::vector<ValueKey> differing_keys(const Exam& a, const Exam& b);

// One saved change: a key's value before and after, who and when. Kept for
// every value ever saved, so an exam can be shown as it stood at any moment.
struct ExamChange {
    std::int64_t id = 0;  // the store's, in the order changes were made
    ValueKey key;
    std::optional<std::string> old_value, new_value;
    std::string changed_at;    // "YYYY-MM-DD HH:MM:SS"
    std::string person;        // who
    bool to_finished = false;  // made while the exam was finished
};

// The exam as it stood after its first `count` changes: `shell` (time,
// examiner, every value empty) with them applied in order.
Exam exam_after(const Exam& shell, const std::vector<ExamChange>& changes, std::size_t count);

// Per site, as the chart merges per item: a site (all its fields) or a tooth's
// own values (missing, implant, mobility, furcation), or the exam's note,
// finished, each input, each tooth's lost_to_perio mark, the decision or the
// imported decision, changed in `mine` since `base` wins; everything else is
// `theirs`.
Exam merge(const Exam& base, const Exam& mine, const Exam& theirs);

// The inputs an exam holds, as propose() takes them.
Inputs exam_inputs(const Exam& exam);

// A diagnosis as decided: the case and, for periodontitis only, its stage,
// extent and grade (the texts of Proposal), the clinician's reason, and who
// and when.
struct Decision {
    std::string case_text;
    std::optional<std::string> stage, extent, grade;
    std::string reason;
    std::string by, at;  // the decision's change's person and changed_at, or a file's
    bool operator==(const Decision& other) const;
    bool operator!=(const Decision& other) const { return !(*this == other); }
};
// {"case","stage","extent","grade","reason"} in one line, members in that
// order, null for what is none: the text the decision key holds.
std::string decision_text(const Decision& decision);
// The same with "by" and "at" after them: the imported_decision key's text.
std::string imported_decision_text(const Decision& decision);
// The decision a text holds; none unless the text is exactly as the writer
// gives it and its case, stage, extent and grade are such texts (stage,
// extent and grade present for periodontitis, null for any other case).
std::optional<Decision> decision_from_text(std::string_view text);
std::optional<Decision> imported_decision_from_text(std::string_view text);
// The exam's decision with who and when from the change that set it (the last
// change of the decision key); none when the exam has none.
std::optional<Decision> exam_decision(const Exam& exam, const std::vector<ExamChange>& changes);

}  // namespace quorvel::perio
