/*
 * Builds the two HR screens, handing each the array form of its data element.
 */
#include "app/hr/HRScreens.h"

#include "app/hr/payslip/HVSlipListViewController.h"
#include "app/hr/requests/ToDoListViewController.h"

std::shared_ptr<platform::UIViewController> makeSlipListScreen(DataElementPtr slips) {
  auto list = HVSlipListViewController::initWithOrientation(1);
  // A null element is passed on as a null array rather than dereferenced.
  list->setEPaySlipArray(slips ? slips->asArrayElement() : nullptr);
  return list;
}

std::shared_ptr<platform::UIViewController> makeCertificateRequestScreen(DataElementPtr tasks) {
  auto screen = std::make_shared<ToDoListViewController>();
  screen->setArrayTasks(tasks ? tasks->asArrayElement() : nullptr);
  return screen;
}
