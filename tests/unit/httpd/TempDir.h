// A private temporary directory for one test, removed with its contents.
#pragma once

#include "support/TempDir.h"

using TestSupport::TempDir;
