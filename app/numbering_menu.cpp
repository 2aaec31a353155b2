// The "View" menu: the tooth numbering and the chart's view, the program's
// settings.
#include <QAction>
#include <QActionGroup>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QSettings>
#include <memory>

#include "app/perio_window.h"
#include "app/quorvel_app.h"
#include "app/widgets.h"
#include "canvas/chart_access.h"
#include "canvas/chart_scene.h"

namespace quorvel {

namespace {

const char* const NUMBERING_KEY = "tooth_numbering";
const char* const DENTIST_VIEW_KEY = "dentist_view";

}  // namespace

std::unique_ptr<QSettings> open_settings(const std::string& path) {
    if (path.empty()) {
        return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                           QStringLiteral("Quorvel"), QStringLiteral("Quorvel"));
    }
    return std::make_unique<QSettings>(q(path), QSettings::IniFormat);
}

ToothNumbering read_tooth_numbering(const std::string& settings_path) {
    const QString name = open_settings(settings_path)->value(NUMBERING_KEY).toString();
    // A value the program never wrote reads as the default.
    return numbering_from_name(name.toStdString()).value_or(ToothNumbering::fdi);
}

ChartView read_chart_view(const std::string& settings_path) {
    // Anything but a stored "true" reads as the default.
    return open_settings(settings_path)->value(DENTIST_VIEW_KEY).toString() == "true"
               ? ChartView::dentist
               : ChartView::standard;
}

void QuorvelApp::_build_view_menu(QMenuBar* bar) {
    QMenu* view = bar->addMenu("&View");
    QMenu* numbering_menu = view->addMenu("Tooth Numbering");
    auto* group = new QActionGroup(numbering_menu);
    group->setExclusive(true);
    numbering_actions.clear();
    for (ToothNumbering numbering : ALL_NUMBERINGS) {
        QAction* action = numbering_menu->addAction(q(numbering_name(numbering)));
        action->setCheckable(true);
        action->setChecked(numbering == tooth_numbering);
        group->addAction(action);
        connect_command(action, [this, numbering] { set_tooth_numbering(numbering); });
        numbering_actions.push_back(action);
    }
    dentist_view_action = view->addAction("Dentist's View");
    dentist_view_action->setCheckable(true);
    dentist_view_action->setChecked(chart_view == ChartView::dentist);
    connect_command(dentist_view_action, [this] {
        set_chart_view(dentist_view_action->isChecked() ? ChartView::dentist : ChartView::standard);
    });
}

void QuorvelApp::set_chart_view(ChartView view) {
    dentist_view_action->setChecked(view == ChartView::dentist);
    if (view == chart_view) {
        return;
    }
    chart_view = view;
    {
        const std::unique_ptr<QSettings> settings = open_settings(settings_path);
        settings->setValue(DENTIST_VIEW_KEY, view == ChartView::dentist);
        settings->sync();
    }
    // The items move under the pointer: the hover is found again by the next
    // motion. The keyboard's item stays, with its tooltip beside its new place.
    const std::optional<std::string> held = keyboard_hold.item();
    hide_tooltip();
    hovered_key.reset();
    _draw_chart();
    if (held) {
        _show_keyboard_item(*held);
    }
}

void QuorvelApp::set_tooth_numbering(ToothNumbering numbering) {
    for (std::size_t n = 0; n < numbering_actions.size(); ++n) {
        numbering_actions[n]->setChecked(ALL_NUMBERINGS[n] == numbering);
    }
    if (numbering == tooth_numbering) {
        return;
    }
    tooth_numbering = numbering;
    {
        const std::unique_ptr<QSettings> settings = open_settings(settings_path);
        settings->setValue(NUMBERING_KEY, q(numbering_name(numbering)));
        settings->sync();
    }
    // A tooltip on show gives its codes anew at once, not at the next motion.
    if (tooltip_label != nullptr && hovered_key) {
        if (const std::optional<std::string> text =
                tooltip_text(*hovered_key, item_geometry, annotations, tooth_numbering)) {
            tooltip_label->setText(q(*text));
            tooltip->adjustSize();
        }
    }
    announce_chart(*canvas);
    if (perio_windows) {
        perio_windows->set_numbering(numbering);
    }
}

}  // namespace quorvel
