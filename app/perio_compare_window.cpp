// "Compare Exams...": exams of one chart side by side.

#include "app/perio_window.h"

namespace quorvel {

void PerioWindow::compare_exams() {}

}  // namespace quorvel
