/*
 * Keeps the one counter from which the whole process draws ids.
 */
#include "common/IdGenerator.h"

namespace QelCommon {

namespace {
IdSequence processIds;
}  // namespace

int IdGenerator::AllocId() noexcept { return processIds.AllocId(); }

}  // namespace QelCommon
