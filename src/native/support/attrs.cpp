#include "attrs.hpp"

#include <structmember.h>

namespace tmc {

#if PY_VERSION_HEX < 0x030B0000
PyTypeObject tag_probe = {PyVarObject_HEAD_INIT(nullptr, 0) "taloren_mod_convertible._tag_probe"};
unsigned int tag_generation = 1;

namespace {
AttrOwner owners;  // the head of a ring of every state's entries
}  // namespace

void own(AttrOwner& o, void (*untag)(void* state), void* state) {
    if (owners.next == nullptr) {
        owners.next = owners.prev = &owners;
    }
    o.untag = untag;
    o.state = state;
    o.next = owners.next;
    o.prev = &owners;
    owners.next->prev = &o;
    owners.next = &o;
}

void disown(AttrOwner& o) {
    if (o.next != nullptr) {
        o.prev->next = o.next;
        o.next->prev = o.prev;
        o.next = o.prev = nullptr;
    }
}

void renew_tags(PyObject* name) {
    tag_generation++;
    for (AttrOwner* o = owners.next; o != nullptr && o != &owners; o = o->next) {
        o->untag(o->state);
    }
    // The probe's tag is given at its next lookup of a cacheable name; it
    // stays invalid if that lookup met the wrap itself (tag 0), and then the
    // next read begins yet another generation.
    (void)_PyType_Lookup(&tag_probe, name);
}
#endif

#if PY_VERSION_HEX < 0x030C0000
namespace {
getattrofunc getattr_hook = nullptr;    // the slot of a class whose type defines __getattr__ in Python
PyObject* getattribute_name = nullptr;  // interned, for the process
}  // namespace
#endif

int attrs_ready() {
#if PY_VERSION_HEX < 0x030B0000
    if ((tag_probe.tp_flags & Py_TPFLAGS_READY) == 0) {
        tag_probe.tp_basicsize = sizeof(PyObject);
        tag_probe.tp_flags = Py_TPFLAGS_DEFAULT;
        if (PyType_Ready(&tag_probe) < 0) {
            return -1;
        }
    }
#endif
#if PY_VERSION_HEX < 0x030C0000
    if (getattr_hook == nullptr) {
        // The slot function CPython gives a class whose type defines
        // __getattr__ in Python (it is not exported): read from a class made
        // so, then dropped. Only the function's address is kept.
        if (getattribute_name == nullptr &&
            (getattribute_name = PyUnicode_InternFromString("__getattribute__")) == nullptr) {
            return -1;
        }
        Ref ns = Ref::steal(
            Py_BuildValue("{sOs()ss}", "__getattr__", Py_None, "__slots__", "__module__", "taloren_mod_convertible"));
        if (!ns) {
            return -1;
        }
        Ref probe = Ref::steal(
            PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s()O", "_tmc_getattr_probe", ns.get()));
        if (!probe) {
            return -1;
        }
        getattr_hook = reinterpret_cast<PyTypeObject*>(probe.get())->tp_getattro;
    }
#endif
    return 0;
}

int visit(const Attr& a, visitproc visit, void* arg) {
    Py_VISIT(a.name);
    for (const Attr::Found& f : a.found) {
        Py_VISIT(f.what);
    }
    return 0;
}

void forget(Attr& a) {
    for (Attr::Found& f : a.found) {
        PyObject* what = f.what;
        f = Attr::Found{};
        Py_XDECREF(what);  // may run Python, which finds the entry empty
    }
}

namespace {

bool tag_valid(PyTypeObject* t) { return t->tp_version_tag != 0 && tag_holds(t, t->tp_version_tag); }

bool is_data_descriptor(PyObject* descr) {
    PyTypeObject* dt = Py_TYPE(descr);
    return dt->tp_descr_get != nullptr && dt->tp_descr_set != nullptr;
}

// LOAD_ATTR_SLOT: a member descriptor is read at its offset only for an
// instance of the class that made it, the check its own __get__ makes (a
// member of another class's __slots__ put on this type reads whatever lies
// at that offset), and not when reading it is audited, which its __get__
// reports to the audit hooks. The receiver's type and its MRO are under its
// tag; the member's class and flags never change.
bool slot_of(PyTypeObject* t, PyObject* descr) {
    auto* member = reinterpret_cast<PyMemberDescrObject*>(descr);
    return PyType_IsSubtype(t, PyDescr_TYPE(descr)) && (member->d_member->flags & READ_RESTRICTED) == 0;
}

// Whether cls.name, for a class whose metatype is `meta`, is read as type's
// own getattr reads it: a metatype that overrides neither __getattribute__
// nor __getattr__ (LOAD_ATTR_CLASS); or, up to 3.11, where the enumerations'
// metatype defines __getattr__ in Python, one whose slot is that hook and
// whose __getattribute__ is the slot wrapper of type's own. The hook calls
// __getattribute__ first and __getattr__ only when it raises AttributeError,
// which type's getattr does not when it finds a plain value. The
// interpreter keeps no class reads up to 3.11, and from 3.12 only those of
// the first kind (on 3.12, of classes whose metatype is type itself); the
// hook's two lookups are under the metatype's tag, as the first kind's slot
// is, and the value's own type is read at each use, as for the first kind.
bool reads_as_type(PyTypeObject* meta) {
    if (meta->tp_getattro == PyType_Type.tp_getattro) {
        return true;
    }
#if PY_VERSION_HEX < 0x030C0000
    if (meta->tp_getattro == getattr_hook) {
        PyObject* getattribute = _PyType_Lookup(meta, getattribute_name);
        return getattribute != nullptr && Py_TYPE(getattribute) == &PyWrapperDescr_Type &&
               reinterpret_cast<PyWrapperDescrObject*>(getattribute)->d_wrapped ==
                   reinterpret_cast<void*>(PyType_Type.tp_getattro);
    }
#endif
    return false;
}

// Replaces what was kept for the same type (and metatype), or else the
// older of the two. Takes a reference to what is found; the one it replaces
// is released last, since that may run Python.
void keep(Attr& a, const Attr::Found& found) {
    Attr::Found* slot = nullptr;
    for (Attr::Found& f : a.found) {
        if (f.type == found.type && f.meta == found.meta) {
            slot = &f;
        }
    }
    if (slot == nullptr) {
        slot = &a.found[a.next];
        a.next ^= 1;
    }
    PyObject* old = slot->what;
    *slot = found;
    Py_XINCREF(slot->what);
    Py_XDECREF(old);
}

// What the read finds, if it is a kind that can be remembered, or that it
// needs the generic read. The tags (and up to 3.10 the generation) are taken
// before the lookups, which can run Python (a str subclass's __eq__ among the
// keys of a class dict) that changes the types: then the entry is kept with
// tags that no longer hold, and never served; up to 3.10 one found after a
// restart of the counter is not kept at all. What the last lookup found is
// alive when it is kept: no Python runs after it.
void remember(PyObject* obj, Attr& a, bool for_call) {
    PyTypeObject* t = Py_TYPE(obj);
#if PY_VERSION_HEX < 0x030B0000
    tags_current(a.name);
    const unsigned int generation = tag_generation;
    auto keep = [&](Attr& into, const Attr::Found& found) {
        tags_current(a.name);
        if (tag_generation == generation) {
            tmc::keep(into, found);
        }
    };
#endif
    if (!tag_valid(t)) {
        return;
    }
    const unsigned int meta_tag = t->tp_version_tag;
    if (PyType_Check(obj)) {
        auto* cls = reinterpret_cast<PyTypeObject*>(obj);
        if (!tag_valid(cls)) {
            return;
        }
        const unsigned int tag = cls->tp_version_tag;
        PyObject* value = nullptr;
        // LOAD_ATTR_CLASS: the metatype has no attribute of the name. A
        // name the class does not have either is left to the generic read,
        // which may call the metatype's __getattr__.
        if (reads_as_type(t) && _PyType_Lookup(t, a.name) == nullptr) {
            value = _PyType_Lookup(cls, a.name);
            if (value != nullptr && Py_TYPE(value)->tp_descr_get != nullptr) {
                value = nullptr;
            }
        }
        keep(a, Attr::Found{cls, tag, value, t, meta_tag, value != nullptr ? Attr::class_value : Attr::generic});
        return;
    }
    PyObject* descr = nullptr;
    Attr::Kind kind = Attr::generic;
    if (t == &PyModule_Type) {
        keep(a, Attr::Found{t, meta_tag, nullptr, nullptr, 0, Attr::module});
        return;
    }
    // Every specialisation of an instance read needs the generic getattr:
    // a type with __getattribute__ or __getattr__ of its own has another.
    if (t->tp_getattro == PyObject_GenericGetAttr) {
        descr = _PyType_Lookup(t, a.name);
        PyTypeObject* dt = descr != nullptr ? Py_TYPE(descr) : nullptr;
        const bool inline_values = has_inline_values(t);
        if (descr == nullptr) {
            // LOAD_ATTR_WITH_HINT: only where the type has nothing of the
            // name, which its tag vouches for.
            kind = inline_values ? Attr::generic : Attr::instance;
        } else if (for_call && PyType_HasFeature(dt, Py_TPFLAGS_METHOD_DESCRIPTOR)) {
            kind = inline_values ? Attr::generic : Attr::method;
        } else if (dt == &PyProperty_Type) {
            kind = Attr::property;
        } else if (dt == &PyMemberDescr_Type) {
            kind = slot_of(t, descr) ? Attr::slot : Attr::generic;
        } else if (is_data_descriptor(descr)) {
            kind = Attr::descriptor;
        }
        // Anything else (a plain value, a non-data descriptor) is left to
        // the generic read: its class can gain __get__ and __set__ without
        // the type's tag changing, and then it wins over the instance dict.
        if (kind == Attr::generic || kind == Attr::instance) {
            descr = nullptr;  // nothing of the type's is read
        }
    }
    keep(a, Attr::Found{t, meta_tag, descr, nullptr, 0, kind});
}

}  // namespace

Ref getattr_and_remember(PyObject* obj, Attr& a) {
    // The read itself is the generic one; what it found is then looked up
    // again, cheaply (the interpreter's method cache), to remember it. A type
    // gets its tag at its first lookup, so a type is remembered from its
    // second read on.
    Ref value = Ref::steal(PyObject_GetAttr(obj, a.name));
    if (value) {
        remember(obj, a, false);  // _PyType_Lookup sets no error
    }
    return value;
}

namespace {

// Whether a class read's entry holds for `obj`, whose type is `t`: the
// class itself, under its tag and its metatype's (LOAD_ATTR_CLASS).
inline bool class_entry_holds(const Attr::Found& f, PyObject* obj, PyTypeObject* t) {
    return reinterpret_cast<PyObject*>(f.type) == obj && f.meta == t && tag_holds(f.type, f.tag) &&
           tag_holds(t, f.meta_tag);
}

// LOAD_ATTR_PROPERTY: a property of the exact built-in type (its class
// cannot be assigned), its getter read anew at each use and held for the
// call, which may change the type and drop it; called as the property calls
// it, from C.
inline PyObject* getter_of(PyObject* property) { return reinterpret_cast<PropertyHead*>(property)->getter; }
inline PyObject* call_getter(PyObject* getter, PyObject* obj) {
    Ref held = Ref::borrow(getter);
    PyObject* stack[2] = {nullptr, obj};
    return vectorcall_from_c(getter, stack + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// Whether a class value reads as itself: its own class, under no tag of the
// entry's, has no __get__ (read at each use).
inline bool reads_as_itself(PyObject* value) { return Py_TYPE(value)->tp_descr_get == nullptr; }

// The entry that holds for `obj`, if any.
const Attr::Found* find(PyObject* obj, const Attr& a) {
    PyTypeObject* t = Py_TYPE(obj);
#if PY_VERSION_HEX < 0x030B0000
    tags_current(a.name);
#endif
    for (const Attr::Found& f : a.found) {
        if (f.meta == nullptr ? f.type == t && tag_holds(t, f.tag) : class_entry_holds(f, obj, t)) {
            return &f;
        }
    }
    return nullptr;
}

}  // namespace

PyObject* getattr_read(PyObject* obj, Attr& a) {
    const Attr::Found& f = a.found[0];
    PyTypeObject* t = Py_TYPE(obj);
#if PY_VERSION_HEX < 0x030B0000
    tags_current(a.name);
#endif
    switch (f.kind) {
        case Attr::property:
            if (f.type == t && tag_holds(t, f.tag) && getter_of(f.what) != nullptr) {
                return call_getter(getter_of(f.what), obj);
            }
            break;
        case Attr::class_value:  // LOAD_ATTR_CLASS
            if (class_entry_holds(f, obj, t) && reads_as_itself(f.what)) {
                return Py_NewRef(f.what);
            }
            break;
#if PY_VERSION_HEX < 0x030B0000
        case Attr::instance:
            if (f.type == t && tag_holds(t, f.tag)) {
                return getattr_instance(obj, a).release();
            }
            break;
#else
        case Attr::generic:
            // Known to need it. A class read's entry, of the class `t`,
            // matches an instance of it too: the generic read holds for both.
            if (f.type == t && tag_holds(t, f.tag)) {
                return PyObject_GetAttr(obj, a.name);
            }
            break;
#endif
        default:
            break;
    }
    return getattr_rest(obj, a);
}

[[gnu::noinline]] PyObject* getattr_rest(PyObject* obj, Attr& a) {
    const Attr::Found* f = find(obj, a);
    if (f != nullptr) {
        switch (f->kind) {
            case Attr::generic:
                return PyObject_GetAttr(obj, a.name);  // known to need it
            case Attr::property:
                if (getter_of(f->what) != nullptr) {
                    return call_getter(getter_of(f->what), obj);
                }
                break;
            case Attr::class_value:
                if (reads_as_itself(f->what)) {
                    return Py_NewRef(f->what);  // LOAD_ATTR_CLASS
                }
                break;
            case Attr::descriptor: {
                PyTypeObject* wt = Py_TYPE(f->what);
                if (wt->tp_descr_get != nullptr && wt->tp_descr_set != nullptr) {
                    Ref descr = Ref::borrow(f->what);  // the __get__ may change the type and drop it
                    return wt->tp_descr_get(descr.get(), obj, reinterpret_cast<PyObject*>(Py_TYPE(obj)));
                }
                break;
            }
            case Attr::instance:
                return getattr_instance(obj, a).release();
            case Attr::slot:
                return getattr_slot(obj, f).release();
            case Attr::module: {
                // LOAD_ATTR_MODULE: an exact module's dict.
                PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(obj), a.name);
                if (value != nullptr) {
                    return Py_NewRef(value);
                }
                if (PyErr_Occurred()) {
                    return nullptr;
                }
                return PyObject_GetAttr(obj, a.name);  // the module's __getattr__, or the error
            }
            default:  // a method, remembered for a call
                break;
        }
    }
    // Nothing held for obj, or what an entry held no longer reads as it did.
    return getattr_and_remember(obj, a).release();
}

#if PY_VERSION_HEX >= 0x030B0000
Method method_read(PyObject* obj, Attr& a, Ref owner) noexcept {
    if (first_holds(a, Py_TYPE(obj))) {
        if (a.found[0].kind == Attr::method) {
            return method_found(obj, a, a.found[0].what, std::move(owner));
        }
        if (a.found[0].kind == Attr::generic) {
            return Method::lookup(obj, a.name, std::move(owner));  // known to need it
        }
    }
    return method_rest(obj, a, std::move(owner));
}
#endif

[[gnu::noinline]] Method method_rest(PyObject* obj, Attr& a, Ref owner) {
    const Attr::Found* f = find(obj, a);
    if (f != nullptr) {
        switch (f->kind) {
            case Attr::generic:
                return Method::lookup(obj, a.name, std::move(owner));  // known to need it
            case Attr::method:
                return method_found(obj, a, f->what, std::move(owner));  // for the second entry
            case Attr::module:
                return Method::of(getattr(obj, a));
            default:
                break;
        }
    }
    Method m = Method::lookup(obj, a.name, std::move(owner));
    if (m && f == nullptr) {
        m.remember_into(obj, &a);  // nothing held for this type; an entry that holds stays
    }
    return m;
}

void remember_method(PyObject* obj, Attr& a) { remember(obj, a, true); }

Method super_method(PyObject* type, PyObject* obj, PyObject* name) {
    PyTypeObject* start = Py_TYPE(obj);
    PyObject* mro = start->tp_mro;
    if (PyType_Check(type) && !PyType_Check(obj) && PyType_IsSubtype(start, reinterpret_cast<PyTypeObject*>(type)) &&
        mro != nullptr && PyUnicode_CompareWithASCIIString(name, "__class__") != 0) {
        // As super: the position of `type`, never the last entry, then on.
        const Py_ssize_t n = PyTuple_GET_SIZE(mro);
        Py_ssize_t i = 0;
        while (i + 1 < n && PyTuple_GET_ITEM(mro, i) != type) {
            i++;
        }
        i++;
        if (i < n) {
            Ref held = Ref::borrow(mro);  // a lookup may replace start's MRO
            for (; i < n; i++) {
                auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(held.get(), i));
#if PY_VERSION_HEX >= 0x030C0000
                Ref dict = Ref::steal(PyType_GetDict(base));
#else
                Ref dict = Ref::borrow(base->tp_dict);
#endif
                PyObject* found;
                const int r = PyDict_GetItemRef(dict.get(), name, &found);
                if (r < 0) {
                    return Method();
                }
                if (r > 0) {
                    Ref attr = Ref::steal(found);
                    PyTypeObject* at = Py_TYPE(attr.get());
                    if (PyType_HasFeature(at, Py_TPFLAGS_METHOD_DESCRIPTOR)) {
                        return Method::unbound(std::move(attr), obj);
                    }
                    if (at->tp_descr_get != nullptr) {
                        return Method::of(
                            Ref::steal(at->tp_descr_get(attr.get(), obj, reinterpret_cast<PyObject*>(start))));
                    }
                    return Method::of(std::move(attr));
                }
            }
        }
    }
    Ref sup = call(reinterpret_cast<PyObject*>(&PySuper_Type), type, obj);
    return Method::of(sup ? Ref::steal(PyObject_GetAttr(sup.get(), name)) : Ref());
}

}  // namespace tmc
