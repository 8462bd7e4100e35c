// Attribute reads that remember what they found, as the interpreter's own
// inline caches do: keyed on type version tags, so any change to the types
// involved sends the read back to the generic path.
//
// What a read finds on the type decides how the next one reads (Attr::Kind,
// each after the specialisation of the same name): a data descriptor wins
// over the instance dict, so an exact property's getter is called directly
// and any other one's __get__, without the type lookup; with nothing of the
// name on the type, the instance dict's entry; a member of the instance's
// own class's __slots__ at its offset; a method, for a call, unbound unless
// the instance shadows it; an exact module's dict; and cls.name on a class
// whose metatype reads it as type's own getattr does (see reads_as_type in
// attrs.cpp: up to 3.11 that includes the enumerations' metatype, whose
// __getattr__ only runs for names not found), where the metatype has no
// attribute of that name and the class's MRO has a plain value (an enum
// member, say), that value, while the class and its metatype are unchanged
// (LOAD_ATTR_CLASS, which also refuses a metatype that has the name: its
// attribute's class may gain __get__ and __set__ without the metatype's tag
// changing).
//
// Any other read is remembered as one that needs the generic path, so it
// does not look the type up a second time. That includes a plain value or a
// non-data descriptor on the type, which the instance dict overrides: its
// class may gain __get__ and __set__ without any tag changing, and then it
// overrides the dict (the interpreter's instance reads, too, are kept only
// where the type has nothing of the name).
//
// A type's version tag changes (or goes invalid) at every change to the
// type, its bases' dicts or its MRO. From 3.11 a tag is never reused; up to
// 3.10 the tags come from one 32-bit counter that starts again from 0 when
// it wraps or when the type cache is cleared, so a type can draw the number
// it had before: there every entry is dropped when a restart is found (see
// tags_current), so an entry only holds tags given since it was made. So an
// equal, valid tag of the same type object means the same lookup result. What is
// remembered is held (owned), so it stays alive whatever happens to the
// types. What can change without touching those types is read at each use:
// the descriptor's own type and its slots, the value's type.
#pragma once

#include "ref.hpp"

#include <utility>

namespace tmc {

struct Attr {
    // What an instance read found on the type, each kind read as the
    // interpreter's specialisation of the same name reads it.
    enum Kind : unsigned char {
        generic,     // the generic read
        descriptor,  // a data descriptor other than an exact property: its __get__
        property,    // an exact property: its getter, called directly (LOAD_ATTR_PROPERTY)
        instance,    // nothing of the name on the type: the instance dict's entry (LOAD_ATTR_WITH_HINT)
        slot,        // a member descriptor of the instance's class: the member at its offset (LOAD_ATTR_SLOT)
        method,      // a function-like object, for a call (LOAD_ATTR_METHOD_WITH_VALUES)
        module,      // an exact module: its dict's entry (LOAD_ATTR_MODULE)
        class_value  // a plain value on a class (LOAD_ATTR_CLASS)
    };
    struct Found {
        PyTypeObject* type = nullptr;  // of the instance, or the class itself; compared, not held
        unsigned int tag = 0;
        PyObject* what = nullptr;      // owned: the descriptor, method or class attribute's value, if any
        PyTypeObject* meta = nullptr;  // the class's metatype; null for an instance read
        unsigned int meta_tag = 0;
        Kind kind = generic;
    };
    PyObject* name = nullptr;  // interned; owned
    Found found[2];            // the last two types met here
    unsigned char next = 0;    // which to replace next
};

// Module state: made ready once per process, visited, and forgotten at the
// module's clear and free (what is held may lead back to the module).
int attrs_ready();
int visit(const Attr& a, visitproc visit, void* arg);
void forget(Attr& a);

#if PY_VERSION_HEX < 0x030B0000
// Up to 3.10, when the tag counter wraps (or sys._clear_type_cache runs)
// CPython marks every type's tag invalid, through PyType_Modified(object)
// and its subclasses, and starts again from 0. A probe type of our own,
// never changed and never read by anyone else, is a subclass of object: its
// tag is still valid exactly while no restart has happened since we gave it
// one. Each time it is found invalid, a new generation of tags begins, and
// every entry of every state of this module is made to hold for no type
// (its type forgotten; what it holds stays until it is replaced or
// forgotten, so no Python runs): a read then checks the probe, and nothing
// of its own generation.
extern PyTypeObject tag_probe;
extern unsigned int tag_generation;

// A module state's entries, reachable from the one list a restart walks.
struct AttrOwner {
    void (*untag)(void* state) = nullptr;
    void* state = nullptr;
    AttrOwner* prev = nullptr;
    AttrOwner* next = nullptr;
};
void own(AttrOwner& o, void (*untag)(void* state), void* state);
void disown(AttrOwner& o);
inline void untag(Attr& a) {
    for (Attr::Found& f : a.found) {
        f.type = nullptr;
    }
}

void renew_tags(PyObject* name);
// Drops every entry when the counter has restarted since the last check.
inline void tags_current(PyObject* name) {
    if ((tag_probe.tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) == 0) {
        renew_tags(name);
    }
}
#endif

// Whether `t` still has the valid tag `tag`. Up to 3.12 a change to a type
// clears its VALID_VERSION_TAG flag and may leave the old number until a new
// one is given; from 3.13 a tag is valid exactly when it is not 0, and the
// flag is not kept (gh-119462), which is what the interpreter's own caches
// check there (3.14 and 3.15 unchanged).
inline bool tag_holds(PyTypeObject* t, unsigned int tag) {
#if PY_VERSION_HEX >= 0x030D0000
    return t->tp_version_tag == tag;
#else
    return t->tp_version_tag == tag && (t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0;
#endif
}

Ref getattr_and_remember(PyObject* obj, Attr& a);
// What method() does but for the hit it answers inline: any entry's other
// kinds, the second entry's method, an object no entry holds for.
Method method_rest(PyObject* obj, Attr& a, Ref owner);
// A read known to need the generic path; remembered as such.
inline Ref getattr_generic(PyObject* obj, PyObject* name) { return Ref::steal(PyObject_GetAttr(obj, name)); }

// The instance dict of `obj` (borrowed), or null where it has none. Only for
// a type whose dict is not managed (see has_inline_values): a dict subclass
// answers as a dict would, since the generic read also ignores its methods.
inline PyObject* instance_dict(PyObject* obj) {
    const Py_ssize_t offset = Py_TYPE(obj)->tp_dictoffset;
    if (offset == 0) {
        return nullptr;
    }
    if (offset > 0) {
        // What _PyObject_GetDictPtr does for a fixed-size object, a Python
        // class's instance among them.
        return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset);
    }
    PyObject** where = _PyObject_GetDictPtr(obj);
    return where != nullptr ? *where : nullptr;
}

// From 3.11 an instance of a plain Python class keeps its attributes inline
// until something asks for its dict, and _PyObject_GetDictPtr makes one: the
// interpreter's own fast reads of the object (LOAD_ATTR_INSTANCE_VALUE) would
// then be lost for good. So such a type's instance and method reads are not
// remembered; the generic read and _PyObject_GetMethod read the inline values
// as they are.
inline bool has_inline_values(PyTypeObject* t) {
#if PY_VERSION_HEX >= 0x030B0000
    return PyType_HasFeature(t, Py_TPFLAGS_MANAGED_DICT);
#else
    (void)t;
    return false;
#endif
}

// The property object's layout begins with its getter on every version.
struct PropertyHead {
    PyObject_HEAD
    PyObject* getter;
};

// LOAD_ATTR_WITH_HINT: nothing of the name on the type, so the instance
// dict's entry is the answer; without one, the generic read (__getattr__'s
// turn or the error).
inline Ref getattr_instance(PyObject* obj, Attr& a) {
    if (PyObject* found = instance_dict(obj)) {
        // Held, as the generic read holds it: a key's __eq__ may replace
        // the object's dict during the lookup.
        Ref dict = Ref::borrow(found);
        PyObject* value = PyDict_GetItemWithError(dict.get(), a.name);
        if (value != nullptr) {
            return Ref::borrow(value);
        }
        if (PyErr_Occurred()) {
            return Ref();
        }
    }
    return getattr_generic(obj, a.name);
}

// LOAD_ATTR_SLOT: the member descriptor's own offset, for an instance of
// its class (a member descriptor's class cannot be assigned either).
inline Ref getattr_slot(PyObject* obj, const Attr::Found* f) {
    Ref descr = Ref::borrow(f->what);
    return Ref::steal(PyMember_GetOne(reinterpret_cast<const char*>(obj),
                                      reinterpret_cast<PyMemberDescrObject*>(descr.get())->d_member));
}

// Every read but those made inline below: any other kind, the second
// entry, a read no entry holds for. A new reference, or null with an error.
PyObject* getattr_rest(PyObject* obj, Attr& a);

// Whether the first entry holds for an object of type `t`. A class read's
// entry (of the class `t`, for reading its own attribute) matches too, but
// none of its kinds is read inline save the generic read, which holds for
// anything.
inline bool first_holds(const Attr& a, PyTypeObject* t) {
    const Attr::Found& f = a.found[0];
#if PY_VERSION_HEX < 0x030B0000
    tags_current(a.name);
#endif
    return f.type == t && tag_holds(t, f.tag);
}

// obj.name, out of line: one copy of the reader for every call site, which
// the instruction cache keeps better than a copy at each. The first entry's
// hit on the kinds a host object's fields are read by most (a property; up
// to 3.10 the instance dict's entry, from 3.11, where a Python class's
// instances keep their fields inline, the generic read) is read there; the
// rest in getattr_rest. A new reference, or null with an error set.
PyObject* getattr_read(PyObject* obj, Attr& a);

inline Ref getattr(PyObject* obj, Attr& a) { return Ref::steal(getattr_read(obj, a)); }
inline Ref getattr(const Ref& obj, Attr& a) { return obj ? getattr(obj.get(), a) : Ref(); }

// A method `function` remembered on obj's type: unbound, unless the
// instance dict shadows it (LOAD_ATTR_METHOD_WITH_VALUES /
// LOAD_ATTR_METHOD_NO_DICT: the type unchanged, no entry of the name in the
// instance dict). Held first, the function and the dict: the lookup may run
// Python (a key's __eq__) that replaces the entry, or the object's dict.
inline Method method_found(PyObject* obj, Attr& a, PyObject* function, Ref owner) noexcept {
    Ref held = Ref::borrow(function);
    Ref dict = Ref::borrow(instance_dict(obj));
    PyObject* shadow = dict ? PyDict_GetItemWithError(dict.get(), a.name) : nullptr;
    if (shadow == nullptr) {
        if (dict && PyErr_Occurred()) {
            return Method();
        }
        Method m = Method::unbound(std::move(held), obj);
        m.hold(std::move(owner));
        return m;
    }
    return Method::of(Ref::borrow(shadow));  // the instance's own entry, held while the dict is
}

// obj.name, to be called: a function-like object on the type comes back
// unbound. From 3.11, out of line as getattr_read: the first entry's hit on
// a method or on the generic read (a Python class's instances, which keep
// their fields inline, have their methods read so) there, the rest in
// method_rest. Up to 3.10 the first entry's hit on a method is inline: out of
// line it costs 3.8 more in instructions than it saves in misses.
#if PY_VERSION_HEX >= 0x030B0000
Method method_read(PyObject* obj, Attr& a, Ref owner) noexcept;
inline Method method(PyObject* obj, Attr& a, Ref owner = Ref()) noexcept {
    return method_read(obj, a, std::move(owner));
}
#else
inline Method method(PyObject* obj, Attr& a, Ref owner = Ref()) noexcept {
    if (first_holds(a, Py_TYPE(obj)) && a.found[0].kind == Attr::method) {
        return method_found(obj, a, a.found[0].what, std::move(owner));
    }
    return method_rest(obj, a, std::move(owner));
}
#endif
inline Method method(const Ref& obj, Attr& a) noexcept { return obj ? method(obj.get(), a) : Method(); }
inline Method method(Ref&& obj, Attr& a) noexcept {
    PyObject* p = obj.get();
    return p != nullptr ? method(p, a, std::move(obj)) : Method();
}

// super(type, obj).name, read as super reads it (the MRO of type(obj) after
// `type`) but without making the super object, as the interpreter's
// LOAD_SUPER_ATTR does from 3.12: a plain function found there comes back
// unbound, to be called with `obj` prepended. `obj` is borrowed, as for
// method(). Anything else (`type` not a type, `obj` a class or not an
// instance of `type`, a customised MRO) reads through a super object.
Method super_method(PyObject* type, PyObject* obj, PyObject* name);

template <class O, class... A>
Ref call_method(O&& obj, Attr& a, const A&... args) {
    Method m = method(std::forward<O>(obj), a);
    return m(args...);
}

}  // namespace tmc
