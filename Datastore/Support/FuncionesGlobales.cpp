/*
 * Resolves the Documents folder through the platform sandbox.
 */
#include "Datastore/Support/FuncionesGlobales.h"

#include "platform/foundation/Sandbox.h"

std::string FuncionesGlobales::docPath() { return platform::Sandbox::documents(); }
