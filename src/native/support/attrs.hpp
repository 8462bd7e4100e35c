// Attribute reads that remember what they found, as the interpreter's own
// inline caches do (LOAD_ATTR_PROPERTY, LOAD_ATTR_CLASS): keyed on type
// version tags, so any change to the types involved sends the read back to
// the generic path.
//
// Two kinds of read are remembered:
//  - obj.name where the type's generic getattr finds a data descriptor (a
//    property, say) on the type: it wins over the instance dict, so with
//    the type unchanged the next read calls the same descriptor's __get__,
//    without the type lookup.
//  - cls.name on a class whose metatype's getattr is type's own, where the
//    metatype has no attribute of that name and the class's MRO has a plain
//    value (an enum member, say): with the class and its metatype
//    unchanged, the next read gives the same value (LOAD_ATTR_CLASS, which
//    also refuses a metatype that has the name: its attribute's class may
//    gain __get__ and __set__ without the metatype's tag changing).
//
// Any other read is remembered as one that needs the generic path, so it
// does not look the type up a second time.
//
// A type's version tag changes (or goes invalid) at every change to the
// type, its bases' dicts or its MRO. From 3.11 a tag is never reused; up to
// 3.10 the tags come from one 32-bit counter that starts again from 0 when
// it wraps or when the type cache is cleared, so a type can draw the number
// it had before: there an entry also carries the generation of tags it was
// made in (see tag_generation_now). So an equal, valid tag of the same type
// object in the same generation means the same lookup result. What is
// remembered is held (owned), so it stays alive whatever happens to the
// types. What can change without touching those types is read at each use:
// the descriptor's own type and its slots, the value's type.
#pragma once

#include "ref.hpp"

namespace tmc {

struct Attr {
    struct Found {
        PyTypeObject* type = nullptr;  // of the instance, or the class itself; compared, not held
        unsigned int tag = 0;
        PyObject* what = nullptr;      // owned: the descriptor, the class attribute's value, or null: a generic read
        PyTypeObject* meta = nullptr;  // the class's metatype; null for an instance read
        unsigned int meta_tag = 0;
#if PY_VERSION_HEX < 0x030B0000
        unsigned int generation = 0;  // of the tags; 0 is never current
#endif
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
// one. Each time it is found invalid, a new generation of tags begins.
extern PyTypeObject tag_probe;
extern unsigned int tag_generation;
unsigned int renew_tag_generation(PyObject* name);
inline unsigned int tag_generation_now(PyObject* name) {
    return (tag_probe.tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0 ? tag_generation : renew_tag_generation(name);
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
// A read known to need the generic path; remembered as such.
inline Ref getattr_generic(PyObject* obj, PyObject* name) { return Ref::steal(PyObject_GetAttr(obj, name)); }

// obj.name
inline Ref getattr(PyObject* obj, Attr& a) {
    PyTypeObject* t = Py_TYPE(obj);
#if PY_VERSION_HEX < 0x030B0000
    const unsigned int generation = tag_generation_now(a.name);
#endif
    for (const Attr::Found& f : a.found) {
#if PY_VERSION_HEX < 0x030B0000
        if (f.generation != generation) {
            continue;
        }
#endif
        if (f.meta == nullptr ? f.type == t && tag_holds(t, f.tag)
                              : reinterpret_cast<PyObject*>(f.type) == obj && f.meta == t && tag_holds(f.type, f.tag) &&
                                    tag_holds(t, f.meta_tag)) {
            if (f.what == nullptr) {
                return getattr_generic(obj, a.name);  // known to need it
            }
            PyTypeObject* wt = Py_TYPE(f.what);
            if (f.meta == nullptr && wt->tp_descr_get != nullptr && wt->tp_descr_set != nullptr) {
                // Held for the call: the getter may change the type and drop it.
                PyObject* descr = Py_NewRef(f.what);
                PyObject* value = wt->tp_descr_get(descr, obj, reinterpret_cast<PyObject*>(t));
                Py_DECREF(descr);
                return Ref::steal(value);
            }
            if (f.meta != nullptr && wt->tp_descr_get == nullptr) {
                return Ref::borrow(f.what);
            }
            return getattr_and_remember(obj, a);
        }
    }
    return getattr_and_remember(obj, a);
}
inline Ref getattr(const Ref& obj, Attr& a) { return obj ? getattr(obj.get(), a) : Ref(); }

inline Method method(PyObject* obj, const Attr& a) noexcept { return method(obj, a.name); }
inline Method method(const Ref& obj, const Attr& a) noexcept { return method(obj, a.name); }
inline Method method(Ref&& obj, const Attr& a) noexcept { return method(std::move(obj), a.name); }

// super(type, obj).name, read as super reads it (the MRO of type(obj) after
// `type`) but without making the super object, as the interpreter's
// LOAD_SUPER_ATTR does from 3.12: a plain function found there comes back
// unbound, to be called with `obj` prepended. `obj` is borrowed, as for
// method(). Anything else (`type` not a type, `obj` a class or not an
// instance of `type`, a customised MRO) reads through a super object.
Method super_method(PyObject* type, PyObject* obj, PyObject* name);

template <class O, class... A>
Ref call_method(const O& obj, const Attr& a, const A&... args) {
    return call_method(obj, a.name, args...);
}

}  // namespace tmc
