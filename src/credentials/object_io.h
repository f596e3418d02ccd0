// Whole-object reads through the object service.
#pragma once

#include <memory>
#include <string>

#include "base/io.h"
#include "s3/client.h"

namespace credentials {

// Reads an opened object whole.
inline base::Result<std::string> readObject(s3::Object& object) {
  return base::readAll(static_cast<base::ReadCloser&>(object));
}

}  // namespace credentials
