// A Kotlin host as an app writes one: it never loads a library itself, sets the server up through
// the typed setters, reads a refusal's code as a property (e.code) and serves a file, fetched
// over 127.0.0.1. Prints "kotlin: all checks passed" or its failures; exits 1 on any failure.
package org.tovls.test.kotlin

import java.io.File
import java.net.HttpURLConnection
import java.net.URL
import java.nio.file.Files
import kotlin.system.exitProcess
import org.tovls.Tovls
import org.tovls.TovlsException

private var failures = 0

private fun check(ok: Boolean, what: String) {
    if (!ok) {
        failures++
        println("FAILED $what")
    }
}

// The status and body of GET path on the running server; the status alone for an error answer.
private fun fetch(path: String): Pair<Int, ByteArray> {
    val c = URL("http://127.0.0.1:${Tovls.port()}$path").openConnection() as HttpURLConnection
    c.connectTimeout = 10_000
    c.readTimeout = 20_000
    try {
        val status = c.responseCode
        val body = if (status < 400) c.inputStream.use { it.readBytes() } else ByteArray(0)
        return Pair(status, body)
    } finally {
        c.disconnect()
    }
}

fun main() {
    val tmp = Files.createTempDirectory("tovls-kotlin-").toFile()
    try {
        val data = ByteArray(100_000) { (it * 7 + it / 251).toByte() }
        File(tmp, "clip.bin").writeBytes(data)

        // The refusals: the code as a property, the message naming the value.
        val refusals = listOf<Triple<String, String, () -> Unit>>(
            Triple("setPort(70000)", "port must be 0..65535, not \"70000\"", { Tovls.setPort(70000) }),
            Triple("setThreads(0)", "threads must be 1..16, not \"0\"", { Tovls.setThreads(0) }),
            Triple("config(colour)", "unknown key \"colour\"", { Tovls.config("colour", "red") }))
        for ((what, message, call) in refusals) {
            try {
                call()
                check(false, "$what: returned instead of throwing")
            } catch (e: TovlsException) {
                check(e.code == TovlsException.EINVAL, "$what: e.code ${e.code}")
                check(e.message == message, "$what: e.message <${e.message}>")
            }
        }

        Tovls.setBindIp("127.0.0.1")
        Tovls.setPort(0)
        Tovls.setThreads(2)
        Tovls.addRoot("メディア", tmp.path)  // a name in any script
        Tovls.start()
        try {
            val (status, body) = fetch(Tovls.hrefFor("メディア", "clip.bin", false))
            check(status == 200, "clip.bin: status $status")
            check(body.contentEquals(data), "clip.bin: ${body.size} bytes, not the file's")
            check(fetch("/%E3%83%A1%E3%83%87%E3%82%A3%E3%82%A2/none.bin").first == 404, "a missing file: not 404")
        } finally {
            Tovls.stop()
        }
        try {
            Tovls.removeRoot("メディア")  // gone with the stop
            check(false, "removeRoot after stop: returned")
        } catch (e: TovlsException) {
            check(e.code == TovlsException.ENOENT, "removeRoot after stop: e.code ${e.code}")
        }
    } finally {
        tmp.deleteRecursively()
    }
    if (failures > 0) {
        println("$failures checks failed")
        exitProcess(1)
    }
    println("kotlin: all checks passed")
}
