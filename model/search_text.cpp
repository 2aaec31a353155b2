/*
 * Turns names and queries into one comparable form and looks for one inside the other. ASCII text
 * is lowered byte by byte; anything else goes through Qt's decomposition and case folding.
 * Matching compares bytes, so text and query must both have been folded first.
 */
#include "model/search_text.h"

#include <QString>

namespace quorvel {

std::string search_folded(std::string_view text) {
    // Most names are plain ASCII, whose folding is lower case; a chooser folds
    // thousands of them as it opens.
    std::string ascii;
    ascii.reserve(text.size());
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii.clear();
            break;
        }
        ascii += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    // Equal sizes mean the loop reached the end: a byte outside ASCII clears the copy, which
    // leaves it shorter than text. Empty text returns here too.
    if (ascii.size() == text.size()) {
        return ascii;
    }
    const QString decomposed = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
                                   .normalized(QString::NormalizationForm_KD);
    QString bare;
    bare.reserve(decomposed.size());
    for (const QChar c : decomposed) {
        const QChar::Category category = c.category();
        if (category != QChar::Mark_NonSpacing && category != QChar::Mark_SpacingCombining &&
            category != QChar::Mark_Enclosing) {
            bare.append(c);
        }
    }
    return bare.toCaseFolded().toStdString();
}

bool search_matches(const std::string& folded_text, const std::string& folded_query) {
    return folded_text.find(folded_query) != std::string::npos;
}

}  // namespace quorvel
