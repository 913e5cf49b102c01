// The main server reads its texts with the common ASCII helpers.
#pragma once

#include "common/AsciiText.h"

namespace QelHttpd {
namespace HttpdText = QelCommon::AsciiText;
}
