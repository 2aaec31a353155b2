// The periodontal window's pages for the record and for the patient.

#include "app/perio_window.h"

namespace quorvel {

PerioSecondPage PerioWindow::second_page() const {
    return {};
}

void PerioWindow::export_summary() {}

}  // namespace quorvel
