#include "app/history_list.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QMetaObject>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <exception>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "storage/member_counter.h"

namespace quorvel {

namespace {

// More than a screen holds: these are counted when the window opens.
constexpr std::size_t FIRST_COUNTED = 24;
// One read of the counting thread ends after this long or this many lines, so
// that it keeps no writer waiting (our own autosave included) for more than a
// moment, and the lines it counted show soon.
constexpr auto READ_TIME = std::chrono::milliseconds(10);
constexpr std::size_t READ_LINES = 2048;
// Counting waits for the list's first paint, so as not to delay it, but no longer.
constexpr auto LATEST_START = std::chrono::milliseconds(250);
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

// Calls back once, when the watched widget is first painted.
class FirstPaint : public QObject {
  public:
    FirstPaint(std::function<void()> then, QObject* parent)
        : QObject(parent), then_(std::move(then)) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && then_) {
            watched->removeEventFilter(this);
            std::exchange(then_, nullptr)();
        }
        return false;
    }

  private:
    std::function<void()> then_;
};

}  // namespace

std::string history_line_tooltip(const AuditSigner* signer) {
    if (signer == nullptr) {
        return "Not recorded: saved by another program";
    }
    if (signer->person.empty()) {
        return "Saved before changes were recorded";
    }
    std::string text = "Saved by " + signer->person;
    // A script on a server tells no workstation.
    if (!signer->workstation.empty()) {
        text += " on " + signer->workstation;
    }
    if (!signer->client_address.empty()) {
        text += " from " + signer->client_address;
    }
    return text;
}

HistoryListModel::HistoryListModel(Database& db, std::int64_t session_id, HistoryLines lines,
                                   std::function<void(const std::string&)> on_failure)
    : db_(db),
      session_id_(session_id),
      lines_(std::move(lines)),
      counts_(lines_.size(), 0),
      on_failure_(std::move(on_failure)),
      counter_source_(db.counter_source()) {
    const std::size_t first = std::min(FIRST_COUNTED, lines_.size());
    for (; counted_ < first; ++counted_) {
        counts_[counted_] =
            static_cast<std::uint32_t>(db.history_member_count(lines_.id(counted_)));
    }
}

void HistoryListModel::start_counting() {
    if (started_ || complete()) {
        return;
    }
    started_ = true;
    counter_ = std::thread([this, from = counted_] { count_rest(from); });
}

void HistoryListModel::start_counting_after_paint(QWidget* viewport) {
    if (complete()) {
        return;
    }
    auto* watch = new FirstPaint(
        [this] {
            QMetaObject::invokeMethod(
                this, [this] { start_counting(); }, Qt::QueuedConnection);
        },
        this);
    viewport->installEventFilter(watch);
    // Also when the list is not painted soon, as under another window.
    QTimer::singleShot(LATEST_START, this, [this] { start_counting(); });
}

HistoryListModel::~HistoryListModel() {
    stop_ = true;
    if (counter_.joinable()) {
        counter_.join();
    }
}

// On the counting thread: reads only lines_ and stop_, and hands every result to
// the model's thread in a queued call, which goes with the model if it is gone.
void HistoryListModel::count_rest(std::size_t from) {
    try {
        MemberCounter counter(counter_source_, [this] { return !stop_; });
        std::size_t n = from;
        while (n < lines_.size() && !stop_) {
            const std::size_t end = std::min(lines_.size(), n + READ_LINES);
            std::vector<std::uint32_t> counts;
            counts.reserve(end - n);
            const auto give_up = std::chrono::steady_clock::now() + READ_TIME;
            // Rows come newest first, as listed; a listed row no longer there counts 0.
            const bool whole = counter.count(
                session_id_, lines_, n, end, [&](std::int64_t id, std::size_t members) {
                    while (n + counts.size() < end && lines_.id(n + counts.size()) > id) {
                        counts.push_back(0);
                    }
                    if (n + counts.size() < end && lines_.id(n + counts.size()) == id) {
                        counts.push_back(static_cast<std::uint32_t>(members));
                    }
                    return !stop_ && n + counts.size() < end &&
                           std::chrono::steady_clock::now() < give_up;
                });
            if (stop_) {
                return;
            }
            if (whole) {
                counts.resize(end - n, 0);
            }
            const std::size_t taken = counts.size();
            QMetaObject::invokeMethod(
                this, [this, n, counts = std::move(counts)] { take_counts(n, counts); },
                Qt::QueuedConnection);
            n += taken;
        }
    } catch (const std::exception& e) {
        if (!stop_) {
            QMetaObject::invokeMethod(
                this, [this, description = std::string(e.what())] { on_failure_(description); },
                Qt::QueuedConnection);
        }
    }
}

void HistoryListModel::take_counts(std::size_t from, const std::vector<std::uint32_t>& counts) {
    if (counts.empty() || from != counted_) {
        return;
    }
    const std::size_t first_row = newer_.size() + from;
    beginInsertRows(QModelIndex(), static_cast<int>(first_row),
                    static_cast<int>(first_row + counts.size() - 1));
    std::copy(counts.begin(), counts.end(), counts_.begin() + static_cast<std::ptrdiff_t>(from));
    counted_ += counts.size();
    endInsertRows();
}

qreal HistoryListModel::widest_line(const QFont& font) const {
    AdvanceSums sums(font);
    // The widest time and the widest label, wherever each occurs: labels repeat,
    // so each is measured once.
    qreal widest_time = 0;
    qreal widest_label = sums.of(NO_LABEL_TEXT);
    for (const HistoryLines* lines : {&lines_, &newer_}) {
        for (std::size_t n = 0; n < lines->size(); ++n) {
            widest_time = std::max(widest_time, sums.of(lines->edited_at(n)));
        }
        for (std::size_t n = 0; n < lines->label_count(); ++n) {
            widest_label = std::max(widest_label, sums.of(lines->label(n)));
        }
    }
    const qreal widest_entry = widest_time + 2 * sums.of(SEPARATOR) + widest_label +
                               sums.of(COUNT_SUFFIX) + MAX_COUNT_DIGITS * sums.widest_digit();
    return std::max(widest_entry, sums.of(NO_HISTORY_TEXT));
}

int HistoryListModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid()) {
        return 0;
    }
    return lines_.empty() && newer_.empty() ? 1 : static_cast<int>(newer_.size() + counted_);
}

QVariant HistoryListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    if (role == Qt::SizeHintRole) {
        return line_size_.isValid() ? QVariant(line_size_) : QVariant();
    }
    // A screen reader gives the line's signer as its description.
    if (role == Qt::ToolTipRole || role == Qt::AccessibleDescriptionRole) {
        return tooltip(index.row());
    }
    if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole) {
        return {};
    }
    return line(index.row());
}

std::optional<std::int64_t> HistoryListModel::history_id(int row) const {
    if (row < 0 || static_cast<std::size_t>(row) >= newer_.size() + counted_) {
        return std::nullopt;
    }
    const auto n = static_cast<std::size_t>(row);
    return n < newer_.size() ? newer_.id(n) : lines_.id(n - newer_.size());
}

std::optional<std::string> HistoryListModel::edited_at(int row) const {
    if (row < 0 || static_cast<std::size_t>(row) >= newer_.size() + lines_.size()) {
        return std::nullopt;
    }
    const auto n = static_cast<std::size_t>(row);
    return std::string(n < newer_.size() ? newer_.edited_at(n)
                                         : lines_.edited_at(n - newer_.size()));
}

QString HistoryListModel::line(int row) const {
    if (lines_.empty() && newer_.empty()) {
        return NO_HISTORY_TEXT;
    }
    const auto n = static_cast<std::size_t>(row);
    const bool newer = n < newer_.size();
    const HistoryLines& lines = newer ? newer_ : lines_;
    const std::size_t at = newer ? n : n - newer_.size();
    const std::uint32_t count = newer ? newer_counts_[at] : counts_[at];
    return from_utf8(lines.edited_at(at)) + SEPARATOR +
           from_utf8(shown_label(lines.action_label(at))) + SEPARATOR + QString::number(count) +
           COUNT_SUFFIX;
}

HistoryListModel::Signatures HistoryListModel::read_signatures(Database& db,
                                                               std::int64_t session_id,
                                                               std::int64_t covered) {
    Signatures read;
    read.covered = covered;
    // People and workstations repeat over a chart's rows: each signer is kept once.
    std::unordered_map<std::string, std::uint32_t> index;
    std::string key;
    for (const auto& [id, record] : db.get_history_audit(session_id)) {
        const AuditSigner& s = record.signer;
        key.clear();
        for (const std::string* part : {&s.person, &s.workstation, &s.client_address}) {
            key += std::to_string(part->size()) + ':' + *part;
        }
        const auto [at, added] =
            index.emplace(key, static_cast<std::uint32_t>(read.signers.size()));
        if (added) {
            read.signers.push_back(s);
        }
        read.by_id.emplace_back(id, at->second);
    }
    std::sort(read.by_id.begin(), read.by_id.end());
    return read;
}

const AuditSigner* HistoryListModel::signer_of(std::int64_t history_id) const {
    const auto& by_id = signatures_->by_id;
    const auto found =
        std::lower_bound(by_id.begin(), by_id.end(), std::make_pair(history_id, std::uint32_t{0}));
    return found != by_id.end() && found->first == history_id ? &signatures_->signers[found->second]
                                                              : nullptr;
}

QString HistoryListModel::tooltip(int row) const {
    const std::optional<std::int64_t> id = history_id(row);
    if (!id) {
        return {};
    }
    if (!signatures_ || *id > signatures_->covered) {
        // Read up to the newest line held, so that lines added since are read once.
        const std::int64_t newest = history_id(0).value_or(*id);
        try {
            signatures_ = read_signatures(db_, session_id_, std::max(newest, *id));
        } catch (const std::exception& e) {
            // Asked for while Qt handles an event: the failure is shown after it.
            QTimer::singleShot(0, this,
                               [on_failure = on_failure_, description = std::string(e.what())] {
                                   on_failure(description);
                               });
            return {};
        }
    }
    return from_utf8(history_line_tooltip(signer_of(*id)));
}

void HistoryListModel::add_newer(const HistoryLines& newer) {
    if (newer.empty()) {
        return;
    }
    // Counted before they are rows, so that no painting waits for them.
    std::vector<std::uint32_t> counts;
    counts.reserve(newer.size());
    for (std::size_t n = 0; n < newer.size(); ++n) {
        counts.push_back(static_cast<std::uint32_t>(db_.history_member_count(newer.id(n))));
    }
    // The line of an empty history gives way to the entries.
    const bool was_empty = lines_.empty() && newer_.empty();
    if (was_empty) {
        beginResetModel();
    } else {
        beginInsertRows(QModelIndex(), 0, static_cast<int>(newer.size()) - 1);
    }
    for (std::size_t n = newer.size(); n-- > 0;) {
        newer_.add_front(newer.id(n), newer.edited_at(n), newer.action_label(n));
    }
    newer_counts_.insert(newer_counts_.begin(), counts.begin(), counts.end());
    if (was_empty) {
        endResetModel();
    } else {
        endInsertRows();
    }
}

}  // namespace quorvel
