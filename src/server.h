// server: the listener thread, the pool of workers and the queue between them, and the
// server's lifecycle: start, stop, and what a running server reports.
#ifndef TOVLS_SERVER_H
#define TOVLS_SERVER_H

#define QUEUE_MAX 64

// Binds, listens and starts the threads: 0, or TOVLS_EBUSY, TOVLS_ESOCKET or TOVLS_ENOMEM with
// the failure recorded and nothing left running.
int srv_start(void);
// Stops and joins every thread, closes every connection and empties the root registry.
void srv_stop(void);
int srv_running(void);   // 1 or 0
int srv_port(void);      // the bound port while running, else 0

#endif  // TOVLS_SERVER_H
