#include "app/history_list.h"

#include <QFontMetricsF>
#include <QString>
#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "app/guard.h"

namespace quorvel {

namespace {

// More than a screen holds: these are counted when the window opens.
constexpr std::size_t FIRST_COUNTED = 24;
constexpr int MAX_COUNT_DIGITS = 10;

const char* const SEPARATOR = "  |  ";
const char* const NO_LABEL_TEXT = "Edited chart";
const char* const COUNT_SUFFIX = " marked item(s)";

QString from_utf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string_view shown_label(const std::optional<std::string_view>& label) {
    return label && !label->empty() ? *label : std::string_view(NO_LABEL_TEXT);
}

// Sums of character advances of UTF-8 text, each character measured once. Glyphs
// drawn together are never wider than that apart but for kerning, which the
// margin of the caller absorbs.
class AdvanceSums {
  public:
    explicit AdvanceSums(const QFont& font) : metrics_(font) {
        std::fill(std::begin(ascii_), std::end(ascii_), -1);
    }

    qreal of(std::string_view text) {
        qreal sum = 0;
        std::size_t n = 0;
        while (n < text.size()) {
            const auto byte = static_cast<unsigned char>(text[n]);
            if (byte < 128 && ascii_[byte] >= 0) {
                sum += ascii_[byte];
                ++n;
            } else {
                sum += advance(next_code_point(text, n));
            }
        }
        return sum;
    }

    qreal widest_digit() {
        qreal widest = 0;
        for (char32_t c = '0'; c <= '9'; ++c) {
            widest = std::max(widest, advance(c));
        }
        return widest;
    }

  private:
    // A malformed sequence reads as U+FFFD, one byte at a time.
    static char32_t next_code_point(std::string_view text, std::size_t& n) {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
        const unsigned char lead = byte(n);
        const int length = lead < 0x80         ? 1
                           : lead >> 5 == 0x6  ? 2
                           : lead >> 4 == 0xE  ? 3
                           : lead >> 3 == 0x1E ? 4
                                               : 0;
        if (length == 0 || n + static_cast<std::size_t>(length) > text.size()) {
            ++n;
            return length == 1 ? lead : 0xFFFD;
        }
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (int i = 1; i < length; ++i) {
            if ((byte(n + static_cast<std::size_t>(i)) & 0xC0) != 0x80) {
                ++n;
                return 0xFFFD;
            }
            c = c << 6 | (byte(n + static_cast<std::size_t>(i)) & 0x3F);
        }
        n += static_cast<std::size_t>(length);
        return c;
    }

    qreal advance(char32_t c) {
        if (c < 128 && ascii_[c] >= 0) {
            return ascii_[c];
        }
        if (const auto found = others_.find(c); found != others_.end()) {
            return found->second;
        }
        const qreal width = metrics_.horizontalAdvance(QString::fromUcs4(&c, 1));
        if (c < 128) {
            ascii_[c] = width;
        } else {
            others_.emplace(c, width);
        }
        return width;
    }

    QFontMetricsF metrics_;
    qreal ascii_[128];
    std::unordered_map<char32_t, qreal> others_;
};

}  // namespace

HistoryListModel::HistoryListModel(Database& db, HistoryLines lines)
    : db_(db), lines_(std::move(lines)), counts_(lines_.size(), NOT_COUNTED) {
    for (std::size_t n = 0; n < std::min(FIRST_COUNTED, lines_.size()); ++n) {
        line(static_cast<int>(n));
    }
}

qreal HistoryListModel::widest_line(const QFont& font) const {
    AdvanceSums sums(font);
    // The widest time and the widest label, wherever each occurs: labels repeat,
    // so each is measured once.
    qreal widest_time = 0;
    for (std::size_t n = 0; n < lines_.size(); ++n) {
        widest_time = std::max(widest_time, sums.of(lines_.edited_at(n)));
    }
    qreal widest_label = sums.of(NO_LABEL_TEXT);
    for (std::size_t n = 0; n < lines_.label_count(); ++n) {
        widest_label = std::max(widest_label, sums.of(lines_.label(n)));
    }
    const qreal widest_entry = widest_time + 2 * sums.of(SEPARATOR) + widest_label +
                               sums.of(COUNT_SUFFIX) + MAX_COUNT_DIGITS * sums.widest_digit();
    return std::max(widest_entry, sums.of(NO_HISTORY_TEXT));
}

int HistoryListModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid()) {
        return 0;
    }
    return lines_.empty() ? 1 : static_cast<int>(lines_.size());
}

QVariant HistoryListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    if (role == Qt::SizeHintRole) {
        return line_size_.isValid() ? QVariant(line_size_) : QVariant();
    }
    if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole) {
        return {};
    }
    // Asked for while painting or by accessibility: a failure to count is reported
    // on standard error, and the line stays blank until it is asked for again.
    QString text;
    run_guarded([&] { text = line(index.row()); });
    return text.isNull() ? QVariant() : QVariant(text);
}

std::optional<std::int64_t> HistoryListModel::history_id(int row) const {
    if (row < 0 || static_cast<std::size_t>(row) >= lines_.size()) {
        return std::nullopt;
    }
    return lines_.id(static_cast<std::size_t>(row));
}

QString HistoryListModel::line(int row) const {
    if (lines_.empty()) {
        return NO_HISTORY_TEXT;
    }
    const auto n = static_cast<std::size_t>(row);
    if (counts_[n] == NOT_COUNTED) {
        counts_[n] = static_cast<std::uint32_t>(db_.history_member_count(lines_.id(n)));
    }
    return from_utf8(lines_.edited_at(n)) + SEPARATOR +
           from_utf8(shown_label(lines_.action_label(n))) + SEPARATOR +
           QString::number(counts_[n]) + COUNT_SUFFIX;
}

void HistoryListModel::add_newer(const HistoryLines& newer) {
    if (newer.empty()) {
        return;
    }
    // The line of an empty history gives way to the entries.
    const bool was_empty = lines_.empty();
    if (was_empty) {
        beginResetModel();
    } else {
        beginInsertRows(QModelIndex(), 0, static_cast<int>(newer.size()) - 1);
    }
    for (std::size_t n = newer.size(); n-- > 0;) {
        lines_.add_front(newer.id(n), newer.edited_at(n), newer.action_label(n));
    }
    counts_.insert(counts_.begin(), newer.size(), NOT_COUNTED);
    if (was_empty) {
        endResetModel();
    } else {
        endInsertRows();
    }
}

}  // namespace quorvel
