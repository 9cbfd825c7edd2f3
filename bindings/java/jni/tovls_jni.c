/* tovls_jni: the native half of org.tovls.Tovls. Text arrives and leaves as UTF-8 byte arrays,
 * a failure becomes an org.tovls.TovlsException built from the code and message the failing
 * call left on this thread, and the library's change callback reaches the Java listener on the
 * polling thread. Prints nothing, never aborts, and gives back every reference it takes. */
#define _POSIX_C_SOURCE 200809L
#include "tovls.h"
#include <jni.h>
#if defined(TOVLS_JNI_HEADER)
#include "org_tovls_Tovls.h" /* javac's prototypes: a signature that drifts from the class fails here */
#endif
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* Looked up once in JNI_OnLoad; the classes are global references, kept while loaded. */
static JavaVM* g_vm;
static jclass g_exception_class; /* org.tovls.TovlsException */
static jmethodID g_exception_init; /* TovlsException(int code, byte[] utf8Message) */
static jclass g_tovls_class;     /* org.tovls.Tovls */
static jmethodID g_deliver;      /* static deliverChange(ChangeListener, byte[] root) */

/* The listener: a global reference or NULL, replaced and read under the lock. */
static pthread_mutex_t g_listener_lock = PTHREAD_MUTEX_INITIALIZER;
static jobject g_listener;

/* A text result of the library stays as it is until the same thread calls the same export
 * again, so each call copies its result into a byte array right away and needs no lock. */

/* Held through a start, so that two starts do not take each other's SIGPIPE disposition. */
static pthread_mutex_t g_start_lock = PTHREAD_MUTEX_INITIALIZER;

/* Where the change callback leaves what the listener threw: set by the calls that may poll
 * (nativePollChanges, nativeAddRoot) for their own duration, NULL elsewhere. The first
 * exception is kept, as a local reference of that call's frame. */
static __thread jthrowable* t_listener_error;

/* ---------------------------------------------------------------------------------------
 * Text and failures */

/* A new byte array holding s[0, n); NULL with an exception pending. */
static jbyteArray bytes_new(JNIEnv* env, const char* s, size_t n);

/* Throws TovlsException(code, msg); msg is UTF-8. When even that cannot be built, the
 * OutOfMemoryError the VM raised is what stays pending. */
static void throw_tovls(JNIEnv* env, int code, const char* msg) {
    jbyteArray m = bytes_new(env, msg, strlen(msg));
    if (!m) return;
    jthrowable e = (jthrowable)(*env)->NewObject(env, g_exception_class, g_exception_init,
                                                 (jint)code, m);
    (*env)->DeleteLocalRef(env, m);
    if (!e) return;
    (*env)->Throw(env, e);
    (*env)->DeleteLocalRef(env, e);
}

/* Throws the failure the last export left on this thread; rc stands in for a missing code. */
static void throw_last(JNIEnv* env, int rc) {
    int code = tovls_last_code();
    throw_tovls(env, code != 0 ? code : rc, tovls_last_error());
}

static jbyteArray bytes_new(JNIEnv* env, const char* s, size_t n) {
    if (n > INT32_MAX) {  /* no Java array holds more */
        throw_tovls(env, TOVLS_EFULL, "text too large for a Java array");
        return NULL;
    }
    jbyteArray a = (*env)->NewByteArray(env, (jsize)n);
    if (!a) return NULL;  /* OutOfMemoryError pending */
    (*env)->SetByteArrayRegion(env, a, 0, (jsize)n, (const jbyte*)s);
    return a;
}

/* The UTF-8 bytes of a as a C string in a heap block the caller free()s; *out is NULL for a
 * null array. 0, or -1 with a TovlsException pending and nothing held. */
static int text_in(JNIEnv* env, jbyteArray a, char** out) {
    *out = NULL;
    if (!a) return 0;
    jsize n = (*env)->GetArrayLength(env, a);
    char* s = (char*)malloc((size_t)n + 1);
    if (!s) {
        throw_tovls(env, TOVLS_ENOMEM, "out of memory");
        return -1;
    }
    (*env)->GetByteArrayRegion(env, a, 0, n, (jbyte*)s);
    s[n] = 0;
    if (memchr(s, 0, (size_t)n)) {  /* the library would see the text cut at the first NUL */
        free(s);
        throw_tovls(env, TOVLS_EINVAL, "text holds U+0000, which a C string cannot carry");
        return -1;
    }
    *out = s;
    return 0;
}

/* A text result as a byte array, or NULL with the failure the call left thrown. Called right
 * after the export that gave s, on the same thread: s stays as it is until this thread calls
 * that export again, so no lock is taken. */
static jbyteArray text_out(JNIEnv* env, const char* s) {
    if (tovls_last_code() != 0) {
        throw_last(env, TOVLS_EINVAL);
        return NULL;
    }
    return bytes_new(env, s, strlen(s));
}

/* ---------------------------------------------------------------------------------------
 * The change callback */

/* Keeps the listener's exception for the call that polled, or drops it when no call of this
 * binding is waiting for it (a poll started by other native code). */
static void keep_listener_error(JNIEnv* env, jthrowable e) {
    if (t_listener_error && !*t_listener_error) {
        *t_listener_error = e;
        return;
    }
    (*env)->DeleteLocalRef(env, e);
}

/* The library's callback, on the thread inside tovls_poll_changes or tovls_add_root. */
static void on_change(const char* name, const char* relpath, void* user) {
    JNIEnv* env = NULL;
    (void)relpath;
    (void)user;
    if (!g_vm || (*g_vm)->GetEnv(g_vm, (void**)&env, JNI_VERSION_1_6) != JNI_OK) return;
    if ((*env)->ExceptionCheck(env)) return;  /* Java cannot be called now; the change is lost */
    jobject listener = NULL;
    pthread_mutex_lock(&g_listener_lock);
    if (g_listener) listener = (*env)->NewLocalRef(env, g_listener);  /* outlives a replacement */
    pthread_mutex_unlock(&g_listener_lock);
    if (!listener) return;
    jbyteArray root = bytes_new(env, name, strlen(name));
    if (root) {
        (*env)->CallStaticVoidMethod(env, g_tovls_class, g_deliver, listener, root);
        (*env)->DeleteLocalRef(env, root);
    }
    (*env)->DeleteLocalRef(env, listener);
    jthrowable e = (*env)->ExceptionOccurred(env);
    if (e) {
        (*env)->ExceptionClear(env);  /* the library goes on with its call */
        keep_listener_error(env, e);
    }
}

/* Opens and closes the window in which on_change keeps a listener's exception for this call;
 * closing throws it. Windows nest: a listener that polls has its own. */
struct listener_window {
    jthrowable error;
    jthrowable* outer;
};

static void window_open(struct listener_window* w) {
    w->error = NULL;
    w->outer = t_listener_error;
    t_listener_error = &w->error;
}

/* 1 when the listener threw (now pending again), else 0. */
static int window_close(JNIEnv* env, struct listener_window* w) {
    t_listener_error = w->outer;
    if (!w->error) return 0;
    (*env)->Throw(env, w->error);
    (*env)->DeleteLocalRef(env, w->error);
    return 1;
}

/* ---------------------------------------------------------------------------------------
 * org.tovls.Tovls, in the order of tovls.h */

JNIEXPORT void JNICALL Java_org_tovls_Tovls_nativeConfig(JNIEnv* env, jclass cls, jbyteArray key,
                                                         jbyteArray value) {
    char* k = NULL;
    char* v = NULL;
    (void)cls;
    if (text_in(env, key, &k) == 0 && text_in(env, value, &v) == 0) {
        int rc = tovls_config(k, v);
        if (rc != 0) throw_last(env, rc);
    }
    free(k);
    free(v);
}

JNIEXPORT jbyteArray JNICALL Java_org_tovls_Tovls_nativeVersion(JNIEnv* env, jclass cls) {
    const char* v = tovls_version();  /* a literal: no buffer to guard */
    (void)cls;
    return bytes_new(env, v, strlen(v));
}

/* Every start sets SIGPIPE to ignored for the whole process. The library's sends pass
 * MSG_NOSIGNAL and its threads start with SIGPIPE blocked, so they need no such setting,
 * while the VM checks that its own handler stays in place (and chains to it): the
 * disposition from before the start is put back. */
JNIEXPORT void JNICALL Java_org_tovls_Tovls_nativeStart(JNIEnv* env, jclass cls) {
    struct sigaction vm_pipe;
    (void)cls;
    pthread_mutex_lock(&g_start_lock);
    int saved = sigaction(SIGPIPE, NULL, &vm_pipe) == 0;
    int rc = tovls_start();
    int code = tovls_last_code();
    if (saved) sigaction(SIGPIPE, &vm_pipe, NULL);
    pthread_mutex_unlock(&g_start_lock);
    if (rc != 0) throw_tovls(env, code != 0 ? code : rc, tovls_last_error());
}

JNIEXPORT void JNICALL Java_org_tovls_Tovls_nativeStop(JNIEnv* env, jclass cls) {
    (void)env;
    (void)cls;
    tovls_stop();
}

JNIEXPORT jboolean JNICALL Java_org_tovls_Tovls_nativeIsRunning(JNIEnv* env, jclass cls) {
    (void)env;
    (void)cls;
    return tovls_is_running() ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jint JNICALL Java_org_tovls_Tovls_nativePort(JNIEnv* env, jclass cls) {
    (void)env;
    (void)cls;
    return tovls_port();
}

JNIEXPORT void JNICALL Java_org_tovls_Tovls_nativeAddRoot(JNIEnv* env, jclass cls,
                                                          jbyteArray name, jbyteArray path) {
    char* n = NULL;
    char* p = NULL;
    (void)cls;
    if (text_in(env, name, &n) == 0 && text_in(env, path, &p) == 0) {
        struct listener_window w;
        window_open(&w);
        int rc = tovls_add_root(n, p);  /* polls once after a successful add */
        int code = tovls_last_code();
        int threw = window_close(env, &w);
        /* An add that failed ran no poll, so the listener cannot have thrown as well. */
        if (rc != 0 && !threw) throw_tovls(env, code != 0 ? code : rc, tovls_last_error());
    }
    free(n);
    free(p);
}

JNIEXPORT void JNICALL Java_org_tovls_Tovls_nativeRemoveRoot(JNIEnv* env, jclass cls,
                                                             jbyteArray name) {
    char* n = NULL;
    (void)cls;
    if (text_in(env, name, &n) != 0) return;
    int rc = tovls_remove_root(n);
    if (rc != 0) throw_last(env, rc);
    free(n);
}

JNIEXPORT jint JNICALL Java_org_tovls_Tovls_nativeRootCount(JNIEnv* env, jclass cls) {
    (void)env;
    (void)cls;
    return tovls_root_count();
}

JNIEXPORT jbyteArray JNICALL Java_org_tovls_Tovls_nativeRootsJson(JNIEnv* env, jclass cls) {
    (void)cls;
    jbyteArray out = text_out(env, tovls_roots_json());
    return out;
}

JNIEXPORT jbyteArray JNICALL Java_org_tovls_Tovls_nativeUrls(JNIEnv* env, jclass cls) {
    (void)cls;
    return text_out(env, tovls_urls());
}

JNIEXPORT jbyteArray JNICALL Java_org_tovls_Tovls_nativeListingHtml(JNIEnv* env, jclass cls,
                                                                    jbyteArray root,
                                                                    jbyteArray relpath) {
    char* r = NULL;
    char* p = NULL;
    jbyteArray out = NULL;
    (void)cls;
    if (text_in(env, root, &r) == 0 && text_in(env, relpath, &p) == 0) {
        out = text_out(env, tovls_listing_html(r, p));
    }
    free(r);
    free(p);
    return out;
}

JNIEXPORT jbyteArray JNICALL Java_org_tovls_Tovls_nativeListingJson(JNIEnv* env, jclass cls,
                                                                    jbyteArray root,
                                                                    jbyteArray relpath,
                                                                    jint offset, jint limit) {
    char* r = NULL;
    char* p = NULL;
    jbyteArray out = NULL;
    (void)cls;
    if (text_in(env, root, &r) == 0 && text_in(env, relpath, &p) == 0) {
        out = text_out(env, tovls_listing_json(r, p, offset, limit));
    }
    free(r);
    free(p);
    return out;
}

JNIEXPORT jbyteArray JNICALL Java_org_tovls_Tovls_nativeHrefFor(JNIEnv* env, jclass cls,
                                                                jbyteArray root,
                                                                jbyteArray relpath,
                                                                jboolean is_dir) {
    char* r = NULL;
    char* p = NULL;
    jbyteArray out = NULL;
    (void)cls;
    if (text_in(env, root, &r) == 0 && text_in(env, relpath, &p) == 0) {
        const char* href = tovls_href_for(r, p, is_dir ? 1 : 0);
        if (tovls_last_code() == 0 && !*href)  /* every link starts with '/': "" is the refusal */
            throw_tovls(env, TOVLS_EFULL, "link over 2047 bytes");
        else
            out = text_out(env, href);
    }
    free(r);
    free(p);
    return out;
}

JNIEXPORT jbyteArray JNICALL Java_org_tovls_Tovls_nativeMimeFor(JNIEnv* env, jclass cls,
                                                                jbyteArray name) {
    char* n = NULL;
    jbyteArray out = NULL;
    (void)cls;
    if (text_in(env, name, &n) != 0) return NULL;
    out = text_out(env, tovls_mime_for(n));
    free(n);
    return out;
}

JNIEXPORT jint JNICALL Java_org_tovls_Tovls_nativeSafeRel(JNIEnv* env, jclass cls,
                                                          jbyteArray relpath) {
    char* p = NULL;
    (void)cls;
    if (text_in(env, relpath, &p) != 0) return 0;
    int verdict = tovls_safe_rel(p);  /* an HTTP status, not a failure */
    free(p);
    return verdict;
}

JNIEXPORT jint JNICALL Java_org_tovls_Tovls_nativeParseRange(JNIEnv* env, jclass cls,
                                                             jbyteArray header, jlong size,
                                                             jlongArray out) {
    char* h = NULL;
    long long first = 0, last = 0;
    int partial = 0;
    (void)cls;
    if (text_in(env, header, &h) != 0) return 0;
    int status = tovls_parse_range(h, (long long)size, &first, &last, &partial);
    free(h);
    jlong v[3] = { (jlong)first, (jlong)last, (jlong)partial };
    (*env)->SetLongArrayRegion(env, out, 0, 3, v);
    return status;
}

/* The facts of a batch as Java packs them: FACT_NUMBERS numbers a record in numbers, and
 * FACT_TEXTS texts a record in texts, each ended by a zero byte ("" for none). */
#define FACT_NUMBERS 9
#define FACT_TEXTS 7

/* Points each record's texts into t[0, len) (zero bytes ended); 0, or -1 when they run short. */
static int facts_texts(tovls_facts* f, jint n, const char* t, size_t len) {
    const char* end = t + len;
    for (jint i = 0; i < n; ++i) {
        const char** slot[FACT_TEXTS] = {&f[i].path, &f[i].title, &f[i].artist, &f[i].album,
                                         &f[i].genre, &f[i].date, &f[i].thumb};
        for (int k = 0; k < FACT_TEXTS; ++k) {
            const char* z = t < end ? memchr(t, 0, (size_t)(end - t)) : NULL;
            if (!z) return -1;
            *slot[k] = t;
            t = z + 1;
        }
    }
    return 0;
}

JNIEXPORT void JNICALL Java_org_tovls_Tovls_nativePutFacts(JNIEnv* env, jclass cls,
                                                           jbyteArray root, jint n,
                                                           jlongArray numbers,
                                                           jbyteArray texts) {
    char* r = NULL;
    (void)cls;
    if (n < 0 || !numbers || !texts ||
        (*env)->GetArrayLength(env, numbers) != (jlong)n * FACT_NUMBERS) {
        throw_tovls(env, TOVLS_EINVAL, "records malformed");
        return;
    }
    if (text_in(env, root, &r) != 0) return;
    jsize tn = (*env)->GetArrayLength(env, texts);
    size_t nn = (size_t)n * FACT_NUMBERS;
    char* t = (char*)malloc((size_t)tn + 1);
    jlong* v = (jlong*)malloc(nn ? nn * sizeof(jlong) : 1);
    tovls_facts* f = (tovls_facts*)malloc(n ? (size_t)n * sizeof(tovls_facts) : 1);
    if (!t || !v || !f) {
        throw_tovls(env, TOVLS_ENOMEM, "out of memory");
    } else {
        (*env)->GetByteArrayRegion(env, texts, 0, tn, (jbyte*)t);
        (*env)->GetLongArrayRegion(env, numbers, 0, (jsize)nn, v);
        memset(f, 0, n ? (size_t)n * sizeof(tovls_facts) : 1);
        for (jint i = 0; i < n; ++i) {
            const jlong* x = v + (size_t)i * FACT_NUMBERS;
            f[i].size = (long long)x[0];
            f[i].mtime = (long long)x[1];
            f[i].duration_ms = (long long)x[2];
            f[i].bitrate = (long long)x[3];
            f[i].width = (int)x[4];
            f[i].height = (int)x[5];
            f[i].sample_rate = (int)x[6];
            f[i].channels = (int)x[7];
            f[i].track = (int)x[8];
        }
        if (facts_texts(f, n, t, (size_t)tn) != 0) {
            throw_tovls(env, TOVLS_EINVAL, "records malformed");
        } else {
            int rc = tovls_put_facts(r, n ? f : NULL, n);
            if (rc != 0) throw_last(env, rc);
        }
    }
    free(f);
    free(v);
    free(t);
    free(r);
}

JNIEXPORT void JNICALL Java_org_tovls_Tovls_nativeRemoveFacts(JNIEnv* env, jclass cls,
                                                              jbyteArray root,
                                                              jbyteArray path) {
    char* r = NULL;
    char* p = NULL;
    (void)cls;
    if (text_in(env, root, &r) == 0 && text_in(env, path, &p) == 0) {
        int rc = tovls_remove_facts(r, p);
        if (rc != 0) throw_last(env, rc);
    }
    free(r);
    free(p);
}

JNIEXPORT void JNICALL Java_org_tovls_Tovls_nativeNotifyChange(JNIEnv* env, jclass cls,
                                                               jbyteArray root,
                                                               jbyteArray path) {
    char* r = NULL;
    char* p = NULL;
    (void)cls;
    if (text_in(env, root, &r) == 0 && text_in(env, path, &p) == 0) {
        int rc = tovls_notify_change(r, p);
        if (rc != 0) throw_last(env, rc);
    }
    free(r);
    free(p);
}

JNIEXPORT void JNICALL Java_org_tovls_Tovls_nativePollChanges(JNIEnv* env, jclass cls) {
    struct listener_window w;
    (void)cls;
    window_open(&w);
    tovls_poll_changes();
    window_close(env, &w);
}

JNIEXPORT void JNICALL Java_org_tovls_Tovls_nativeSetChangeListener(JNIEnv* env, jclass cls,
                                                                    jobject listener) {
    jobject fresh = NULL;
    (void)cls;
    if (listener) {
        fresh = (*env)->NewGlobalRef(env, listener);
        if (!fresh) {
            throw_tovls(env, TOVLS_ENOMEM, "out of memory");
            return;
        }
    }
    pthread_mutex_lock(&g_listener_lock);
    jobject old = g_listener;
    g_listener = fresh;
    tovls_on_change(fresh ? on_change : NULL, NULL);  /* no listener: changes are absorbed */
    pthread_mutex_unlock(&g_listener_lock);
    if (old) (*env)->DeleteGlobalRef(env, old);
}

/* ---------------------------------------------------------------------------------------
 * Loading */

/* A global reference to the named class, or NULL with NoClassDefFoundError pending. */
static jclass class_global(JNIEnv* env, const char* name) {
    jclass local = (*env)->FindClass(env, name);
    if (!local) return NULL;
    jclass global = (jclass)(*env)->NewGlobalRef(env, local);
    (*env)->DeleteLocalRef(env, local);
    return global;
}

/* Looks up what the binding calls back into. A class or method missing (a jar from another
 * version, or one whose members a shrinker removed) fails the load with the VM's error. */
JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void* reserved) {
    JNIEnv* env = NULL;
    (void)reserved;
    if ((*vm)->GetEnv(vm, (void**)&env, JNI_VERSION_1_6) != JNI_OK) return JNI_ERR;
    jclass exception_class = class_global(env, "org/tovls/TovlsException");
    jclass tovls_class = exception_class ? class_global(env, "org/tovls/Tovls") : NULL;
    jmethodID init = NULL, deliver = NULL;
    if (tovls_class) init = (*env)->GetMethodID(env, exception_class, "<init>", "(I[B)V");
    if (init)
        deliver = (*env)->GetStaticMethodID(env, tovls_class, "deliverChange",
                                            "(Lorg/tovls/Tovls$ChangeListener;[B)V");
    if (!deliver) {
        if (exception_class) (*env)->DeleteGlobalRef(env, exception_class);
        if (tovls_class) (*env)->DeleteGlobalRef(env, tovls_class);
        return JNI_ERR;
    }
    g_exception_class = exception_class;
    g_exception_init = init;
    g_tovls_class = tovls_class;
    g_deliver = deliver;
    g_vm = vm;
    return JNI_VERSION_1_6;
}
