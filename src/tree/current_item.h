// Which items are current, as the tree's readers ask it (storage/current_item.h).
#pragma once

#include "storage/current_item.h"

namespace zelva::tree {

using storage::kCurrentItem;

}  // namespace zelva::tree
