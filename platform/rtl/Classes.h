// The component model the system's modules are built from: objects with a message
// dispatch, and components that own the components created with them as owner.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace rtl {

// A message record: its first 32 bits are the message number.
struct TMessageHeader {
    std::uint32_t Msg = 0;
};

class TObject {
public:
    virtual ~TObject() = default;
    // Handles a message record; unknown messages go to DefaultHandler.
    virtual void Dispatch(void *message) { DefaultHandler(message); }
    virtual void DefaultHandler(void *) {}
    virtual std::string ClassName() const { return "TObject"; }
};

using TNotifyEvent = std::function<void(TObject *sender)>;

class TComponent : public TObject {
public:
    explicit TComponent(TComponent *owner);
    ~TComponent() override; // frees the owned components, newest first
    TComponent(const TComponent &) = delete;
    TComponent &operator=(const TComponent &) = delete;

    std::string ClassName() const override { return "TComponent"; }
    TComponent *Owner() const { return owner_; }
    int ComponentCount() const { return static_cast<int>(components_.size()); }
    TComponent *Components(int index) const { return components_.at(index); }

    std::string Name;

private:
    void remove(TComponent *child);

    TComponent *owner_ = nullptr;
    std::vector<TComponent *> components_;
};

// A non-visual container of components.
class TDataModule : public TComponent {
public:
    using TComponent::TComponent;
    std::string ClassName() const override { return "TDataModule"; }
};

} // namespace rtl
