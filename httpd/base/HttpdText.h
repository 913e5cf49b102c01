// The main server's configuration readers use the common text helpers.
#pragma once

#include "common/ConfigText.h"

namespace QelHttpd {
namespace HttpdText = QelCommon::ConfigText;
}
