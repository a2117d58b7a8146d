#pragma once

#include <string>

class FuncionesGlobales {
 public:
  // The user's Documents folder.
  static std::string docPath();
};
