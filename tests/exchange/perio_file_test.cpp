#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "exchange/perio_file.h"
#include "model/perio_proposal.h"
#include "temp_dir.h"

namespace quorvel {
namespace {

using nlohmann::ordered_json;
using perio::Entrance;
using perio::Exam;
using perio::Site;
using perio::SiteValues;
using test_support::TempDir;

// Every kind of value at least once: missing teeth, an implant, mobility,
// furcations of each kind of tooth, margins below and above the junction,
// every flag, empty sites, and texts beyond ASCII.
Exam fixture() {
    Exam exam;
    exam.taken_at = "2026-03-02 09:15:00";
    exam.examiner = "Zo\u00eb M\u00fcller";
    exam.note = "Sore \"here\"\nand \U0001F9B7 there";
    exam.finished = true;
    exam.tooth(18).missing = true;
    exam.tooth(38).missing = true;
    exam.tooth(36).implant = true;
    exam.tooth(16).mobility = 2;
    exam.tooth(41).mobility = 3;
    exam.tooth(16).furcation[static_cast<int>(Entrance::B)] = 1;
    exam.tooth(16).furcation[static_cast<int>(Entrance::D)] = 3;
    exam.tooth(14).furcation[static_cast<int>(Entrance::M)] = 2;
    exam.tooth(47).furcation[static_cast<int>(Entrance::L)] = 2;
    int n = 0;
    for (const int fdi : perio::TOOTH_CODES) {
        if (exam.tooth(fdi).missing || fdi == 25)
            continue;  // 25 left unprobed
        for (SiteValues& site : exam.tooth(fdi).sites) {
            ++n;
            site.pd = n % 20;
            if (n % 3 != 0)
                site.rec = n % 29 - 9;
            site.bop = n % 2 == 0;
            site.sup = n % 7 == 0;
            site.plq = n % 5 == 0;
        }
    }
    exam.inputs.age = 52;
    exam.inputs.bone_loss_pct = 40;
    exam.inputs.teeth_lost = 0;
    exam.inputs.smoking = perio::Smoking::under_10;
    exam.inputs.diabetes = true;
    exam.inputs.hba1c = 6.5;
    return exam;
}

perio::Decision decided() {
    return perio::Decision{std::string(perio::CASE_PERIODONTITIS),
                           std::string("IV"),
                           std::string("molar/incisor pattern"),
                           std::string("C"),
                           "Films show more than the probe: \"see 16\"",
                           "Dr Ren\u00e9e Lee",
                           "2026-03-02 09:40:00"};
}

void expect_same(const Exam& got, const Exam& expected) {
    EXPECT_EQ(got.id, 0);
    EXPECT_EQ(got.taken_at, expected.taken_at);
    EXPECT_EQ(got.examiner, expected.examiner);
    EXPECT_EQ(got.note, expected.note);
    EXPECT_EQ(got.finished, expected.finished);
    for (const perio::ValueKey& key : perio::differing_keys(got, expected))
        ADD_FAILURE() << "differs at " << perio::key_text(key);
}

TEST(ExamFile, RoundTrip) {
    const Exam exam = fixture();
    const std::string text = exam_file_text("Ren\u00e9e Dubois", exam);
    const Exam back = read_exam_text(text);
    expect_same(back, exam);
    EXPECT_EQ(back.inputs, exam.inputs);
    EXPECT_EQ(exam_file_text("Ren\u00e9e Dubois", back), text);
    for (const unsigned char c : text)
        ASSERT_LT(c, 0x80) << "not ASCII";
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(ExamFile, Form) {
    Exam exam;
    exam.taken_at = "2026-03-02 09:15:00";
    exam.examiner = "Ann";
    exam.note = "caf\u00e9 \U0001F9B7";
    exam.tooth(18).sites[0] = SiteValues{3, -2, true, false, true};
    exam.tooth(47).furcation[static_cast<int>(Entrance::L)] = 2;
    const std::string text = exam_file_text("Bo", exam);
    const std::string head = R"({
  "chart": "Bo",
  "taken_at": "2026-03-02 09:15:00",
  "examiner": "Ann",
  "finished": false,
  "note": "caf\u00e9 \ud83e\uddb7",
  "teeth": {
    "18": {
      "missing": false,
      "implant": false,
      "mobility": 0,
      "furcation": {
        "B": 0,
        "M": 0,
        "D": 0
      },
      "sites": {
        "DB": {
          "pd": 3,
          "rec": -2,
          "bop": true,
          "sup": false,
          "plq": true
        },
        "B": {
          "pd": null,
          "rec": null,
          "bop": false,
          "sup": false,
          "plq": false
        },
        "MB": {)";
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_NE(text.find(R"(
    "15": {
      "missing": false,
      "implant": false,
      "mobility": 0,
      "furcation": {},
      "sites": {)"),
              std::string::npos);
    EXPECT_NE(text.find(R"(
    "14": {
      "missing": false,
      "implant": false,
      "mobility": 0,
      "furcation": {
        "M": 0,
        "D": 0
      },)"),
              std::string::npos);
    EXPECT_NE(text.find(R"(
      "furcation": {
        "B": 0,
        "L": 2
      },)"),
              std::string::npos);
    // Teeth in the order they are drawn.
    std::size_t last = 0;
    for (const int fdi : perio::TOOTH_CODES) {
        const std::size_t at = text.find("\n    \"" + std::to_string(fdi) + "\": {");
        ASSERT_NE(at, std::string::npos) << fdi;
        EXPECT_GT(at, last) << fdi;
        last = at;
    }
    // After the teeth: the inputs (none entered here) and the diagnosis.
    const std::string tail = R"(
        }
      }
    }
  },
  "inputs": {
    "age": null,
    "bone_loss_pct": null,
    "teeth_lost": null,
    "smoking": null,
    "diabetes": null,
    "hba1c": null
  },
  "diagnosis": {
    "proposal": {
      "case": ")";
    EXPECT_NE(text.find(tail), std::string::npos);
    const std::string end = "\n      ]\n    },\n    \"decision\": null\n  }\n}";
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
}

TEST(ExamFile, FormOfInputsAndDiagnosis) {
    Exam exam;
    exam.taken_at = "2026-03-02 09:15:00";
    exam.examiner = "Ann";
    exam.inputs.age = 52;
    exam.inputs.bone_loss_pct = 40;
    exam.inputs.teeth_lost = 0;
    exam.inputs.smoking = perio::Smoking::ten_or_more;
    exam.inputs.diabetes = false;
    perio::Proposal proposal;
    proposal.case_text = perio::CASE_PERIODONTITIS;
    proposal.stage = "III";
    proposal.extent = "generalised";
    proposal.grade = "B";
    proposal.reasons = {"first", "second"};
    const std::string text = exam_file_text("Bo", exam, proposal, decided());
    const std::string tail = R"(
  "inputs": {
    "age": 52,
    "bone_loss_pct": 40,
    "teeth_lost": 0,
    "smoking": "10_or_more",
    "diabetes": false,
    "hba1c": null
  },
  "diagnosis": {
    "proposal": {
      "case": "Periodontitis",
      "stage": "III",
      "extent": "generalised",
      "grade": "B",
      "reasons": [
        "first",
        "second"
      ]
    },
    "decision": {
      "case": "Periodontitis",
      "stage": "IV",
      "extent": "molar/incisor pattern",
      "grade": "C",
      "reason": "Films show more than the probe: \"see 16\"",
      "by": "Dr Ren\u00e9e Lee",
      "at": "2026-03-02 09:40:00"
    }
  }
})";
    ASSERT_GT(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(ExamFile, RoundTripWithDiagnosis) {
    const Exam exam = fixture();
    const perio::Proposal proposal = perio::propose(exam, perio::exam_inputs(exam), {});
    const std::string text = exam_file_text("Bo", exam, proposal, decided());
    const Exam back = read_exam_text(text);
    // The file's decision is kept as its record of one, never as the clinician's here.
    Exam expected = exam;
    expected.imported_decision = perio::imported_decision_text(decided());
    expect_same(back, expected);
    EXPECT_EQ(back.decision, std::nullopt);
    EXPECT_EQ(perio::imported_decision_from_text(*back.imported_decision), decided());
    EXPECT_EQ(exam_file_text("Bo", back, perio::propose(back, perio::exam_inputs(back), {}),
                             perio::imported_decision_from_text(*back.imported_decision)),
              text);
}

// An exam with no loss, no pockets and nothing bleeding.
Exam healthy() {
    Exam exam;
    exam.taken_at = "2026-03-02 09:15:00";
    exam.examiner = "Ann";
    for (perio::Tooth& tooth : exam.teeth)
        for (SiteValues& site : tooth.sites)
            site = SiteValues{2, -2, false, false, false};
    return exam;
}

TEST(ExamFile, ProposalInTheFileNotBelieved) {
    ordered_json file = ordered_json::parse(exam_file_text("Bo", healthy()));
    file["diagnosis"]["proposal"] = {{"case", "Periodontitis"},
                                     {"stage", "IV"},
                                     {"extent", "generalised"},
                                     {"grade", "C"},
                                     {"reasons", {"Stage IV: trust me"}}};
    const Exam back = read_exam_text(file.dump(2));
    const perio::Proposal proposal = perio::propose(back, perio::exam_inputs(back), {});
    EXPECT_EQ(proposal.case_text, perio::CASE_HEALTH);
    EXPECT_EQ(proposal.stage, std::nullopt);
    EXPECT_EQ(back.imported_decision, std::nullopt);
    // Nor is a proposal of no proper form a reason to refuse the file.
    file["diagnosis"]["proposal"] = "IV";
    EXPECT_NO_THROW(read_exam_text(file.dump(2)));
}

TEST(ExamFile, MarkedTeethWrittenAsTheirCount) {
    const struct {
        const char* name;
        std::optional<int> count;
        std::vector<int> marked;
        ordered_json written;
    } cases[] = {
        {"marks of missing teeth and an implant", std::nullopt, {18, 26, 36}, 3},
        {"a mark on a tooth present does not count", std::nullopt, {17}, nullptr},
        {"the count entered holds", 1, {18, 26}, 1},
        {"nothing entered", std::nullopt, {}, nullptr},
    };
    for (const auto& c : cases) {
        Exam exam = healthy();
        exam.tooth(18).missing = true;
        exam.tooth(26).missing = true;
        exam.tooth(36).implant = true;
        exam.inputs.teeth_lost = c.count;
        exam.inputs.teeth_lost_marked = c.marked;
        const ordered_json file = ordered_json::parse(exam_file_text("Bo", exam));
        EXPECT_EQ(file["inputs"]["teeth_lost"], c.written) << c.name;
    }
}

ordered_json& tooth_of(ordered_json& file, const char* fdi) {
    return file["teeth"][fdi];
}
ordered_json& site_of(ordered_json& file, const char* fdi, const char* site) {
    return file["teeth"][fdi]["sites"][site];
}

TEST(ExamFile, Refusals) {
    using J = ordered_json;
    const struct {
        const char* name;
        std::function<void(J&)> change;
        const char* message;
    } cases[] = {
        {"pd too deep", [](J& f) { site_of(f, "16", "DB")["pd"] = 25; },
         "tooth 16, site DB: pd 25 is not 0 to 19"},
        {"pd 20", [](J& f) { site_of(f, "16", "DB")["pd"] = 20; },
         "tooth 16, site DB: pd 20 is not 0 to 19"},
        {"pd negative", [](J& f) { site_of(f, "21", "ML")["pd"] = -1; },
         "tooth 21, site ML: pd -1 is not 0 to 19"},
        {"rec below", [](J& f) { site_of(f, "16", "B")["rec"] = -10; },
         "tooth 16, site B: rec -10 is not -9 to 19"},
        {"rec above", [](J& f) { site_of(f, "16", "B")["rec"] = 20; },
         "tooth 16, site B: rec 20 is not -9 to 19"},
        {"pd beyond 64 bits",
         [](J& f) { site_of(f, "16", "DB")["pd"] = std::numeric_limits<std::uint64_t>::max(); },
         "tooth 16, site DB: pd 18446744073709551615 is not 0 to 19"},
        {"pd most negative",
         [](J& f) { site_of(f, "16", "DB")["pd"] = std::numeric_limits<std::int64_t>::min(); },
         "tooth 16, site DB: pd -9223372036854775808 is not 0 to 19"},
        {"pd as text", [](J& f) { site_of(f, "16", "DB")["pd"] = "3"; },
         "tooth 16, site DB: pd \"3\" is not a whole number from 0 to 19 or null"},
        {"pd with a fraction", [](J& f) { site_of(f, "16", "DB")["pd"] = 3.0; },
         "tooth 16, site DB: pd 3.0 is not a whole number"},
        {"pd a flag", [](J& f) { site_of(f, "16", "DB")["pd"] = true; },
         "tooth 16, site DB: pd true is not a whole number"},
        {"pd left out", [](J& f) { site_of(f, "16", "DB").erase("pd"); },
         "tooth 16, site DB: pd is missing"},
        {"bop a number", [](J& f) { site_of(f, "16", "B")["bop"] = 1; },
         "tooth 16, site B: bop 1 is not true or false"},
        {"plq null", [](J& f) { site_of(f, "16", "B")["plq"] = nullptr; },
         "tooth 16, site B: plq null is not true or false"},
        {"a site not an object", [](J& f) { site_of(f, "16", "DB") = 3; },
         "tooth 16, site DB: not an object"},
        {"a site left out", [](J& f) { tooth_of(f, "16")["sites"].erase("ML"); },
         "tooth 16: site ML is missing"},
        {"an unknown site", [](J& f) { tooth_of(f, "16")["sites"]["DP"] = J::object(); },
         "tooth 16: sites: \"DP\" is no site"},
        {"mobility 4", [](J& f) { tooth_of(f, "16")["mobility"] = 4; },
         "tooth 16: mobility 4 is not 0 to 3"},
        {"mobility null", [](J& f) { tooth_of(f, "16")["mobility"] = nullptr; },
         "tooth 16: mobility null is not a whole number from 0 to 3"},
        {"missing as text", [](J& f) { tooth_of(f, "12")["missing"] = "no"; },
         "tooth 12: missing \"no\" is not true or false"},
        {"implant left out", [](J& f) { tooth_of(f, "12").erase("implant"); },
         "tooth 12: implant is missing"},
        {"furcation grade 4", [](J& f) { tooth_of(f, "16")["furcation"]["M"] = 4; },
         "tooth 16: furcation M 4 is not 0 to 3"},
        {"furcation grade negative", [](J& f) { tooth_of(f, "46")["furcation"]["L"] = -1; },
         "tooth 46: furcation L -1 is not 0 to 3"},
        {"an upper molar has no lingual entrance",
         [](J& f) { tooth_of(f, "16")["furcation"]["L"] = 0; },
         "tooth 16: furcation L: the tooth has no such furcation entrance"},
        {"a second premolar has none", [](J& f) { tooth_of(f, "15")["furcation"]["M"] = 0; },
         "tooth 15: furcation M: the tooth has no such furcation entrance"},
        {"a lower molar has no distal entrance",
         [](J& f) { tooth_of(f, "36")["furcation"]["D"] = 0; },
         "tooth 36: furcation D: the tooth has no such furcation entrance"},
        {"no such entrance at all", [](J& f) { tooth_of(f, "16")["furcation"]["X"] = 0; },
         "tooth 16: furcation \"X\" is no furcation entrance"},
        {"an entrance left out", [](J& f) { tooth_of(f, "24")["furcation"].erase("D"); },
         "tooth 24: furcation D is missing"},
        {"furcation not an object", [](J& f) { tooth_of(f, "11")["furcation"] = J::array(); },
         "tooth 11: furcation is not an object"},
        {"a tooth not an object", [](J& f) { tooth_of(f, "16") = nullptr; },
         "tooth 16: not an object"},
        {"a tooth left out", [](J& f) { f["teeth"].erase("48"); }, "tooth 48 is not in the file"},
        {"an unknown tooth", [](J& f) { f["teeth"]["19"] = f["teeth"]["18"]; },
         "teeth: \"19\" is no permanent tooth"},
        {"a milk tooth", [](J& f) { f["teeth"]["55"] = f["teeth"]["18"]; },
         "teeth: \"55\" is no permanent tooth"},
        {"a tooth code padded", [](J& f) { f["teeth"]["016"] = f["teeth"]["18"]; },
         "teeth: \"016\" is no permanent tooth"},
        {"a tooth code with a sign", [](J& f) { f["teeth"]["+16"] = f["teeth"]["18"]; },
         "teeth: \"+16\" is no permanent tooth"},
        {"teeth not an object", [](J& f) { f["teeth"] = J::array(); }, "teeth is not an object"},
        {"teeth left out", [](J& f) { f.erase("teeth"); }, "teeth is missing"},
        {"taken_at with a T", [](J& f) { f["taken_at"] = "2026-03-02T09:15:00"; },
         "taken_at \"2026-03-02T09:15:00\" is not YYYY-MM-DD HH:MM:SS"},
        {"taken_at short", [](J& f) { f["taken_at"] = "2026-3-2 9:15:00"; },
         "taken_at \"2026-3-2 9:15:00\" is not YYYY-MM-DD HH:MM:SS"},
        {"taken_at no such day", [](J& f) { f["taken_at"] = "2025-02-29 09:15:00"; },
         "is not YYYY-MM-DD HH:MM:SS"},
        {"taken_at no such hour", [](J& f) { f["taken_at"] = "2026-03-02 24:00:00"; },
         "is not YYYY-MM-DD HH:MM:SS"},
        {"taken_at month 13", [](J& f) { f["taken_at"] = "2026-13-02 09:15:00"; },
         "is not YYYY-MM-DD HH:MM:SS"},
        {"taken_at a number", [](J& f) { f["taken_at"] = 20260302; },
         "taken_at 20260302 is not text"},
        {"examiner a number", [](J& f) { f["examiner"] = 5; }, "examiner 5 is not text"},
        {"finished as text", [](J& f) { f["finished"] = "yes"; },
         "finished \"yes\" is not true or false"},
        {"note left out", [](J& f) { f.erase("note"); }, "note is missing"},
        {"chart not text", [](J& f) { f["chart"] = J::object(); }, "chart {} is not text"},
        {"an array", [](J& f) { f = J::array({1}); }, "The file holds no JSON object"},
        {"age 131", [](J& f) { f["inputs"]["age"] = 131; }, "inputs: age 131 is not 0 to 130"},
        {"age negative", [](J& f) { f["inputs"]["age"] = -1; }, "inputs: age -1 is not 0 to 130"},
        {"age as text", [](J& f) { f["inputs"]["age"] = "52"; },
         "inputs: age \"52\" is not a whole number from 0 to 130 or null"},
        {"bone loss 101", [](J& f) { f["inputs"]["bone_loss_pct"] = 101; },
         "inputs: bone_loss_pct 101 is not 0 to 100"},
        {"bone loss with a fraction", [](J& f) { f["inputs"]["bone_loss_pct"] = 33.5; },
         "inputs: bone_loss_pct 33.5 is not a whole number"},
        {"teeth lost 33", [](J& f) { f["inputs"]["teeth_lost"] = 33; },
         "inputs: teeth_lost 33 is not 0 to 32"},
        {"smoking unknown", [](J& f) { f["inputs"]["smoking"] = "heavy"; },
         "inputs: smoking \"heavy\" is not one of \"none\", \"under_10\", \"10_or_more\" or null"},
        {"smoking a flag", [](J& f) { f["inputs"]["smoking"] = false; },
         "inputs: smoking false is not one of"},
        {"diabetes as text", [](J& f) { f["inputs"]["diabetes"] = "no"; },
         "inputs: diabetes \"no\" is not true, false or null"},
        {"hba1c low", [](J& f) { f["inputs"]["hba1c"] = 2.9; },
         "inputs: hba1c 2.9 is not a number from 3.0 to 20.0"},
        {"hba1c high", [](J& f) { f["inputs"]["hba1c"] = 20.1; },
         "inputs: hba1c 20.1 is not a number from 3.0 to 20.0"},
        {"hba1c of two decimals", [](J& f) { f["inputs"]["hba1c"] = 6.55; },
         "inputs: hba1c 6.55 is not a number from 3.0 to 20.0 with one decimal at most"},
        {"hba1c as text", [](J& f) { f["inputs"]["hba1c"] = "6.5"; },
         "inputs: hba1c \"6.5\" is not a number"},
        {"an input left out", [](J& f) { f["inputs"].erase("smoking"); },
         "inputs: smoking is missing"},
        {"inputs not an object", [](J& f) { f["inputs"] = J::array(); }, "inputs is not an object"},
        {"diagnosis not an object", [](J& f) { f["diagnosis"] = "III"; },
         "diagnosis is not an object"},
        {"decision left out", [](J& f) { f["diagnosis"].erase("decision"); },
         "diagnosis: decision is missing"},
        {"decision not an object", [](J& f) { f["diagnosis"]["decision"] = J::array(); },
         "diagnosis: decision is not an object or null"},
        {"decision of stage V", [](J& f) { f["diagnosis"]["decision"]["stage"] = "V"; },
         "diagnosis: decision: stage \"V\" is not one of \"I\", \"II\", \"III\", \"IV\" or null"},
        {"decision of an unknown case", [](J& f) { f["diagnosis"]["decision"]["case"] = "Caries"; },
         "diagnosis: decision: case \"Caries\" is not one of"},
        {"decision of an unknown extent",
         [](J& f) { f["diagnosis"]["decision"]["extent"] = "local"; },
         "diagnosis: decision: extent \"local\" is not one of"},
        {"decision of grade D", [](J& f) { f["diagnosis"]["decision"]["grade"] = "D"; },
         "diagnosis: decision: grade \"D\" is not one of"},
        {"periodontitis without a grade",
         [](J& f) { f["diagnosis"]["decision"]["grade"] = nullptr; },
         "diagnosis: decision: periodontitis needs a stage, an extent and a grade"},
        {"health with a stage",
         [](J& f) { f["diagnosis"]["decision"]["case"] = "Gingival health"; },
         "diagnosis: decision: stage, extent and grade are null without periodontitis"},
        {"decision without who", [](J& f) { f["diagnosis"]["decision"].erase("by"); },
         "diagnosis: decision: by is missing"},
        {"decision at no moment",
         [](J& f) { f["diagnosis"]["decision"]["at"] = "2026-03-02T09:40:00"; },
         "diagnosis: decision: at \"2026-03-02T09:40:00\" is not YYYY-MM-DD HH:MM:SS"},
        {"decision's reason a number", [](J& f) { f["diagnosis"]["decision"]["reason"] = 3; },
         "diagnosis: decision: reason 3 is not text"},
    };
    const Exam exam = fixture();
    const std::string good =
        exam_file_text("Bo", exam, perio::propose(exam, perio::exam_inputs(exam), {}), decided());
    for (const auto& c : cases) {
        ordered_json file = ordered_json::parse(good);
        c.change(file);
        try {
            read_exam_text(file.dump(2));
            ADD_FAILURE() << c.name << ": not refused";
        } catch (const ExamFileError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
                << c.name << ": " << error.what();
        }
    }
}

TEST(ExamFile, RefusedBytes) {
    const std::string good = exam_file_text("Bo", fixture());
    const struct {
        const char* name;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"empty", "", "not JSON"},
        {"not JSON", "{\"chart\": ", "not JSON"},
        {"a byte-order mark", "\xEF\xBB\xBF" + good, "byte-order mark"},
        {"a NUL after the value", good + std::string(1, '\0'), "NUL"},
        {"bytes that are no UTF-8", good.substr(0, good.size() - 1) + ", \"x\": \"\xFF\"}",
         "not JSON"},
        {"nested too deep", "{\"x\": " + std::string(100, '[') + std::string(100, ']') + "}",
         "deeper"},
        {"a lone value", "3", "no JSON object"},
    };
    for (const auto& c : cases) {
        try {
            read_exam_text(c.bytes);
            ADD_FAILURE() << c.name << ": not refused";
        } catch (const ExamFileError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
                << c.name << ": " << error.what();
        }
    }
}

// Members in any order, and members a later version may add, anywhere.
ordered_json reversed(const ordered_json& value) {
    if (!value.is_object())
        return value;
    ordered_json out = ordered_json::object();
    std::vector<std::string> names;
    for (const auto& [name, member] : value.items())
        names.push_back(name);
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        out[*it] = reversed(value[*it]);
    return out;
}

TEST(ExamFile, Accepted) {
    using J = ordered_json;
    const Exam exam = fixture();
    const struct {
        const char* name;
        std::function<void(J&)> change;
        std::function<void(Exam&)> expected;
    } cases[] = {
        {"members in reverse order", [](J& f) { f = reversed(f); }, [](Exam&) {}},
        {"unknown members",
         [](J& f) {
             f["version"] = 2;
             f["extra"] = J::array({J::object({{"deep", J::array({1, 2})}})});
             tooth_of(f, "16")["colour"] = "red";
             site_of(f, "16", "DB")["gi"] = J::object({{"score", 2}});
         },
         [](Exam&) {}},
        {"a leap day", [](J& f) { f["taken_at"] = "2028-02-29 23:59:59"; },
         [](Exam& e) { e.taken_at = "2028-02-29 23:59:59"; }},
        {"edges of the ranges",
         [](J& f) {
             site_of(f, "17", "B")["pd"] = 19;
             site_of(f, "17", "B")["rec"] = -9;
             site_of(f, "17", "L")["pd"] = 0;
             site_of(f, "17", "L")["rec"] = 19;
             site_of(f, "17", "ML")["pd"] = nullptr;
             site_of(f, "17", "ML")["rec"] = nullptr;
         },
         [](Exam& e) {
             e.tooth(17).sites[1].pd = 19;
             e.tooth(17).sites[1].rec = -9;
             e.tooth(17).sites[4].pd = 0;
             e.tooth(17).sites[4].rec = 19;
             e.tooth(17).sites[5].pd = std::nullopt;
             e.tooth(17).sites[5].rec = std::nullopt;
         }},
        {"a file written before inputs and diagnosis",
         [](J& f) {
             f.erase("inputs");
             f.erase("diagnosis");
         },
         [](Exam& e) { e.inputs = perio::Inputs{}; }},
        {"every input null",
         [](J& f) {
             for (auto& [name, value] : f["inputs"].items())
                 value = nullptr;
         },
         [](Exam& e) { e.inputs = perio::Inputs{}; }},
        {"edges of the inputs' ranges",
         [](J& f) {
             f["inputs"] = {{"age", 130},        {"bone_loss_pct", 100}, {"teeth_lost", 32},
                            {"smoking", "none"}, {"diabetes", false},    {"hba1c", 20}};
         },
         [](Exam& e) {
             e.inputs.age = 130;
             e.inputs.bone_loss_pct = 100;
             e.inputs.teeth_lost = 32;
             e.inputs.smoking = perio::Smoking::none;
             e.inputs.diabetes = false;
             e.inputs.hba1c = 20;
         }},
        {"the low edges",
         [](J& f) {
             f["inputs"] = {{"age", 0},           {"bone_loss_pct", 0},  {"teeth_lost", 0},
                            {"smoking", nullptr}, {"diabetes", nullptr}, {"hba1c", 3.0}};
         },
         [](Exam& e) {
             e.inputs = perio::Inputs{};
             e.inputs.age = 0;
             e.inputs.bone_loss_pct = 0;
             e.inputs.teeth_lost = 0;
             e.inputs.hba1c = 3;
         }},
        {"a decision of health",
         [](J& f) {
             f["diagnosis"]["decision"] = {
                 {"case", "Gingival health"},  {"stage", nullptr}, {"extent", nullptr},
                 {"grade", nullptr},           {"reason", ""},     {"by", "Bo"},
                 {"at", "2026-03-03 08:00:00"}};
         },
         [](Exam& e) {
             e.imported_decision =
                 R"({"case":"Gingival health","stage":null,"extent":null,"grade":null,"reason":"","by":"Bo","at":"2026-03-03 08:00:00"})";
         }},
        {"a decision with members of a later version",
         [](J& f) {
             f["diagnosis"]["decision"] = J::parse(perio::imported_decision_text(decided()));
             f["diagnosis"]["decision"]["confidence"] = 0.9;
         },
         [](Exam& e) { e.imported_decision = perio::imported_decision_text(decided()); }},
    };
    for (const auto& c : cases) {
        ordered_json file = ordered_json::parse(exam_file_text("Bo", exam));
        c.change(file);
        Exam expected = exam;
        c.expected(expected);
        SCOPED_TRACE(c.name);
        expect_same(read_exam_text(file.dump(2)), expected);
    }
}

void expect_refused_file(const std::filesystem::path& path, const std::string& message) {
    try {
        read_exam_file(path);
        ADD_FAILURE() << path << ": not refused";
    } catch (const ExamFileError& error) {
        EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find(path.string()), std::string::npos) << error.what();
    }
}

TEST(ExamFile, Files) {
    TempDir dir;
    const Exam exam = fixture();
    {
        std::ofstream out(dir / "exam.json", std::ios::binary);
        out << exam_file_text("Bo", exam);
    }
    expect_same(read_exam_file(dir / "exam.json"), exam);

    // A sparse file just above the bound: refused by its size, never read.
    const std::filesystem::path large = dir / "large.json";
    { std::ofstream out(large, std::ios::binary); }
    ASSERT_EQ(::truncate(large.c_str(), (off_t{64} << 20) + 1), 0);
    expect_refused_file(large, "File too large for an exam file (67,108,865 bytes");

    const std::filesystem::path pipe = dir / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    expect_refused_file(pipe, "Not a regular file (a named pipe)");
    expect_refused_file("/dev/zero", "Not a regular file (a character device)");
    expect_refused_file(dir.path(), "Is a directory");
    expect_refused_file(dir / "none.json", "No such file or directory");
}

}  // namespace
}  // namespace quorvel
