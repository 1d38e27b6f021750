/*
 * Answers a request for a control's accessible object with a wrapper around the system's standard
 * one. NamedAccessible obtains the inner object, hands its reference to a NamedObject and packs
 * that into the message result. From then on the wrapper lives by its reference count: clients
 * call it, it answers the control's own name and description itself and forwards the rest, and its
 * last Release also lets go of the inner object.
 */
#include "platform/widgets/win32/Accessible.h"

#include "platform/widgets/win32/SystemHeaders.h"

namespace kestrane::platform {

// The interface's number as the system has it; the one in mingw-w64's import library does not
// match it, and every call that passes that one is answered with E_NOINTERFACE.
const IID AccessibleInterface = {
    0x618736e0, 0x3c3d, 0x11cf, {0x81, 0x0c, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

namespace {

// Every call goes to the system's object of the control, except the name and the description
// of the control itself.
class NamedObject final : public IAccessible {
public:
    // Takes over the caller's reference to inner: there is no AddRef here, yet the destructor
    // releases it, so the caller must not release it once this has succeeded.
    NamedObject(IAccessible* inner, std::wstring name, std::wstring description)
        : inner_(inner), name_(std::move(name)), description_(std::move(description)) {}

    // A copy would share inner_ without a reference of its own and release it a second time.
    NamedObject(const NamedObject&) = delete;
    NamedObject& operator=(const NamedObject&) = delete;

    // The interfaces that lead to the name and description are answered with the wrapper itself;
    // forwarding them would hand the client the inner object and bypass the replaced texts.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** object) override {
        if (object == nullptr)
            return E_POINTER;
        if (IsEqualIID(id, IID_IUnknown) || IsEqualIID(id, IID_IDispatch) ||
            IsEqualIID(id, AccessibleInterface)) {
            *object = static_cast<IAccessible*>(this);
            // The pointer handed out carries a reference that the client gives back through
            // Release.
            AddRef();
            return S_OK;
        }
        // The list of children, for instance, is the system object's.
        return inner_->QueryInterface(id, object);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&references_); }
    // The count is returned from the local value, because references_ no longer exists once the
    // object has deleted itself.
    ULONG STDMETHODCALLTYPE Release() override {
        const LONG left = InterlockedDecrement(&references_);
        if (left == 0)
            delete this;
        return static_cast<ULONG>(left);
    }

    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        return inner_->GetTypeInfoCount(count);
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) override {
        return inner_->GetTypeInfo(index, locale, info);
    }
    // The ids come from the same inner object that Invoke passes them to, so the two agree;
    // answering only one of them here would break that.
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID id, LPOLESTR* names, UINT count, LCID locale,
                                            DISPID* ids) override {
        return inner_->GetIDsOfNames(id, names, count, locale, ids);
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID member, REFIID id, LCID locale, WORD flags,
                                     DISPPARAMS* parameters, VARIANT* result, EXCEPINFO* error,
                                     UINT* wrong) override {
        return inner_->Invoke(member, id, locale, flags, parameters, result, error, wrong);
    }

    HRESULT STDMETHODCALLTYPE get_accParent(IDispatch** parent) override {
        return inner_->get_accParent(parent);
    }
    HRESULT STDMETHODCALLTYPE get_accChildCount(long* count) override {
        return inner_->get_accChildCount(count);
    }
    // Children are handed out as the inner object gives them, unwrapped, so the replaced texts
    // apply to the control and not to its parts.
    HRESULT STDMETHODCALLTYPE get_accChild(VARIANT child, IDispatch** object) override {
        return inner_->get_accChild(child, object);
    }
    HRESULT STDMETHODCALLTYPE get_accName(VARIANT child, BSTR* name) override {
        if (IsSelf(child))
            return Give(name_, name);
        return inner_->get_accName(child, name);
    }
    HRESULT STDMETHODCALLTYPE get_accValue(VARIANT child, BSTR* value) override {
        return inner_->get_accValue(child, value);
    }
    // An empty description falls back to the system's answer, whereas get_accName gives name_ even
    // when it is empty.
    HRESULT STDMETHODCALLTYPE get_accDescription(VARIANT child, BSTR* description) override {
        if (IsSelf(child) && !description_.empty())
            return Give(description_, description);
        return inner_->get_accDescription(child, description);
    }
    HRESULT STDMETHODCALLTYPE get_accRole(VARIANT child, VARIANT* role) override {
        return inner_->get_accRole(child, role);
    }
    HRESULT STDMETHODCALLTYPE get_accState(VARIANT child, VARIANT* state) override {
        return inner_->get_accState(child, state);
    }
    HRESULT STDMETHODCALLTYPE get_accHelp(VARIANT child, BSTR* help) override {
        return inner_->get_accHelp(child, help);
    }
    HRESULT STDMETHODCALLTYPE get_accHelpTopic(BSTR* file, VARIANT child, long* topic) override {
        return inner_->get_accHelpTopic(file, child, topic);
    }
    HRESULT STDMETHODCALLTYPE get_accKeyboardShortcut(VARIANT child, BSTR* shortcut) override {
        return inner_->get_accKeyboardShortcut(child, shortcut);
    }
    HRESULT STDMETHODCALLTYPE get_accFocus(VARIANT* child) override {
        return inner_->get_accFocus(child);
    }
    HRESULT STDMETHODCALLTYPE get_accSelection(VARIANT* children) override {
        return inner_->get_accSelection(children);
    }
    HRESULT STDMETHODCALLTYPE get_accDefaultAction(VARIANT child, BSTR* action) override {
        return inner_->get_accDefaultAction(child, action);
    }
    HRESULT STDMETHODCALLTYPE accSelect(long how, VARIANT child) override {
        return inner_->accSelect(how, child);
    }
    HRESULT STDMETHODCALLTYPE accLocation(long* left, long* top, long* width, long* height,
                                          VARIANT child) override {
        return inner_->accLocation(left, top, width, height, child);
    }
    HRESULT STDMETHODCALLTYPE accNavigate(long direction, VARIANT start, VARIANT* end) override {
        return inner_->accNavigate(direction, start, end);
    }
    HRESULT STDMETHODCALLTYPE accHitTest(long left, long top, VARIANT* child) override {
        return inner_->accHitTest(left, top, child);
    }
    HRESULT STDMETHODCALLTYPE accDoDefaultAction(VARIANT child) override {
        return inner_->accDoDefaultAction(child);
    }
    HRESULT STDMETHODCALLTYPE put_accName(VARIANT child, BSTR name) override {
        return inner_->put_accName(child, name);
    }
    HRESULT STDMETHODCALLTYPE put_accValue(VARIANT child, BSTR value) override {
        return inner_->put_accValue(child, value);
    }

private:
    // Private, so that the object can only be made with new and ended by Release, never placed on
    // the stack or deleted from outside.
    ~NamedObject() { inner_->Release(); }

    // CHILDID_SELF is 0 and means the control itself. A child of VT_I4 with value 1 is one of its
    // parts, and that question goes to the inner object, as does a child of any other variant
    // type.
    static bool IsSelf(const VARIANT& child) {
        return child.vt == VT_I4 && child.lVal == CHILDID_SELF;
    }
    // Allocates a new string on each call, which the client then owns and frees. An empty text
    // still yields a valid string of length 0 and S_OK; a null result means that memory ran out.
    static HRESULT Give(const std::wstring& text, BSTR* out) {
        if (out == nullptr)
            return E_POINTER;
        *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        return *out != nullptr ? S_OK : E_OUTOFMEMORY;
    }

    IAccessible* inner_;
    std::wstring name_;
    std::wstring description_;
    // Starts at 1 for the creator, so NamedAccessible owes exactly one Release.
    LONG references_ = 1;
};

} // namespace

LRESULT NamedAccessible(HWND control, WPARAM flags, const std::wstring& name,
                        const std::wstring& description) {
    IAccessible* inner = nullptr;
    if (FAILED(CreateStdAccessibleObject(control, OBJID_CLIENT, AccessibleInterface,
                                         reinterpret_cast<void**>(&inner))) ||
        inner == nullptr)
        return 0;
    auto* named = new (std::nothrow) NamedObject(inner, name, description);
    if (named == nullptr) {
        // No wrapper took over the reference to inner, so it has to be dropped here.
        inner->Release();
        return 0;
    }
    // On success this takes a reference of its own for the client, so the Release that follows
    // leaves the wrapper alive; on failure that Release is the last one and frees the wrapper
    // together with inner. Releasing first would destroy the object before it is passed on.
    const LRESULT result = LresultFromObject(AccessibleInterface, flags, named);
    named->Release();
    // A failure comes back as an error HRESULT, which is negative; it becomes 0, the same answer
    // as when there is no object to give.
    return result > 0 ? result : 0;
}

} // namespace kestrane::platform
