/*
 * Each component registers with its owner at construction; destruction deletes owned components
 * newest first and then unregisters from its owner.
 */
#include "rtl/Classes.h"

#include <algorithm>

namespace rtl {

TComponent::TComponent(TComponent *owner) : owner_(owner)
{
    if (owner_) owner_->components_.push_back(this);
}

TComponent::~TComponent()
{
    while (!components_.empty()) {
        TComponent *child = components_.back();
        components_.pop_back();
        // Clearing the owner first keeps the child's destructor from calling remove on the list
        // being emptied.
        child->owner_ = nullptr;
        if (!child->FreedByParent()) delete child;
    }
    if (owner_) owner_->remove(this);
}

void TComponent::remove(TComponent *child)
{
    components_.erase(std::remove(components_.begin(), components_.end(), child), components_.end());
}

} // namespace rtl
