#pragma once

// The HR screens as the home screen opens them: the pay-slip list over the user's slips and the
// certificate request list over the certificate task types. The home screen knows nothing more of
// them than these two makers.

#include <memory>

#include "Datastore/Elements/DataElement.h"
#include "platform/uikit/UIViewController.h"

// The pay-slip list (an HVSlipListViewController flipping vertically) over `slips`, an array
// element of pay-slip dictionaries; null or empty gives the list with no slips.
std::shared_ptr<platform::UIViewController> makeSlipListScreen(DataElementPtr slips);

// The certificate request list (a ToDoListViewController) over `tasks`, the array element of
// certificate task types.
std::shared_ptr<platform::UIViewController> makeCertificateRequestScreen(DataElementPtr tasks);
