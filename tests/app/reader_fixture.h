#pragma once

#include <QAccessible>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "canvas/layout.h"

namespace quorvel::testing_support {

// An accessibility event about the chart, as a screen reader's bridge gets it.
struct Heard {
    QAccessible::Event type;
    int child;  // -1: the canvas itself
};

// What screen readers are told of the application. Events are heard only while
// Qt's accessibility is active, which takes a real display with the AT-SPI bus.
class ReaderTest : public AppTest {
  protected:
    void SetUp() override {
        AppTest::SetUp();
        heard().clear();
        previous_ = QAccessible::installUpdateHandler(&ReaderTest::hear);
    }
    void TearDown() override {
        AppTest::TearDown();
        listened_to() = nullptr;
        QAccessible::installUpdateHandler(previous_);
    }

    // The canvas's interface; its events are heard from now on.
    QAccessibleInterface* chart() {
        listened_to() = app->canvas;
        return QAccessible::queryAccessibleInterface(app->canvas);
    }

    // The children heard of in events of one kind, in order.
    static std::vector<int> heard_of(QAccessible::Event type) {
        std::vector<int> out;
        for (const Heard& h : heard()) {
            if (h.type == type) {
                out.push_back(h.child);
            }
        }
        return out;
    }
    static void forget_heard() { heard().clear(); }
    // Events of another object are heard instead of the canvas's.
    static void listen_to(QObject* object) { listened_to() = object; }

    static int drawing_index(const std::string& key) {
        const auto items = build_item_geometry();
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i].first == key) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

  private:
    // Qt takes a plain function as its handler.
    static std::vector<Heard>& heard() {
        static std::vector<Heard> events;
        return events;
    }
    static QObject*& listened_to() {
        static QObject* object = nullptr;
        return object;
    }
    static void hear(QAccessibleEvent* event) {
        if (listened_to() != nullptr && event->object() == listened_to()) {
            heard().push_back({event->type(), event->child()});
        }
    }

    QAccessible::UpdateHandler previous_ = nullptr;
};

}  // namespace quorvel::testing_support
