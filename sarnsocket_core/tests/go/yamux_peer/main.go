// An independent Yamux peer (hashicorp/yamux) for interoperability tests.
//
// Every stream carries one exchange. The opener writes a 4-byte seed and a mode byte, then 1 MiB of
// gen(seed, 0); the acceptor writes 1 MiB of gen(seed, 1), checks what it read, writes one status
// byte (1 = everything matched) and half-closes; the opener reads up to that end and closes.
// (The project's opener half-closes right after its 1 MiB; this library's opener cannot, since
// its reads end once it closed the stream itself.)
// Mode 1: the opener resets the stream after 64 KiB. Mode 2: the acceptor resets it after reading
// 64 KiB. A read that fails on a reset counts as "resets".
//
//	yamux_peer server            listens on 127.0.0.1:0, prints "port N", serves one connection
//	yamux_peer client PORT N     opens N streams (every 20th in mode 2) on 127.0.0.1:PORT
//
// Both print "ok=A bad=B resets=C" when done.
package main

import (
	"encoding/binary"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"sync"
	"sync/atomic"

	"github.com/hashicorp/yamux"
)

const size = 1 << 20

var ok, bad, resets int64

func genByte(seed, dir uint32, i int) byte {
	v := uint32(i)*2246822519 + seed*3266489917 + dir*668265263
	v ^= v >> 15
	v *= 2654435761
	v ^= v >> 13
	return byte(v >> 24)
}

func writeGen(w io.Writer, seed, dir uint32, limit int) error {
	buf := make([]byte, 32*1024)
	for off := 0; off < limit; {
		n := len(buf)
		if limit-off < n {
			n = limit - off
		}
		for j := 0; j < n; j++ {
			buf[j] = genByte(seed, dir, off+j)
		}
		if _, err := w.Write(buf[:n]); err != nil {
			return err
		}
		off += n
	}
	return nil
}

// Reads `want` bytes of gen(seed, dir); returns whether they matched, or the read error.
func checkGen(r io.Reader, seed, dir uint32, want int) (bool, error) {
	buf := make([]byte, 32*1024)
	good := true
	for off := 0; off < want; {
		n := len(buf)
		if want-off < n {
			n = want - off
		}
		got, err := io.ReadFull(r, buf[:n])
		for j := 0; j < got; j++ {
			if buf[j] != genByte(seed, dir, off+j) {
				good = false
			}
		}
		if err != nil {
			return false, err
		}
		off += got
	}
	return good, nil
}

func acceptor(s *yamux.Stream) {
	defer s.Close()
	var hdr [5]byte
	if _, err := io.ReadFull(s, hdr[:]); err != nil {
		// A reset that overtakes the header: this library drops buffered data on a reset.
		if err == yamux.ErrConnectionReset {
			atomic.AddInt64(&resets, 1)
		} else {
			atomic.AddInt64(&bad, 1)
		}
		return
	}
	seed := binary.BigEndian.Uint32(hdr[:4])
	mode := hdr[4]
	done := make(chan error, 1)
	go func() { done <- writeGen(s, seed, 1, size) }()
	if mode == 1 {
		if _, err := checkGen(s, seed, 0, size); err != nil {
			atomic.AddInt64(&resets, 1)
		} else {
			atomic.AddInt64(&bad, 1)
		}
		return
	}
	good, err := checkGen(s, seed, 0, size)
	werr := <-done
	if err != nil || werr != nil || !good {
		atomic.AddInt64(&bad, 1)
		return
	}
	if _, err := s.Write([]byte{1}); err != nil {
		atomic.AddInt64(&bad, 1)
		return
	}
	atomic.AddInt64(&ok, 1)
}

func opener(sess *yamux.Session, seed uint32, mode byte) {
	s, err := sess.OpenStream()
	if err != nil {
		atomic.AddInt64(&bad, 1)
		return
	}
	defer s.Close()
	var hdr [5]byte
	binary.BigEndian.PutUint32(hdr[:4], seed)
	hdr[4] = mode
	if _, err := s.Write(hdr[:]); err != nil {
		atomic.AddInt64(&bad, 1)
		return
	}
	// No half-close here: this version of the library ends reads on a stream it has closed itself.
	go writeGen(s, seed, 0, size)
	good, err := checkGen(s, seed, 1, size)
	if mode == 2 {
		if err != nil {
			atomic.AddInt64(&resets, 1)
		} else {
			atomic.AddInt64(&bad, 1)
		}
		return
	}
	var status [2]byte
	n, _ := io.ReadFull(s, status[:])
	if err != nil || !good || n != 1 || status[0] != 1 {
		if os.Getenv("YAMUX_PEER_LOG") != "" {
			fmt.Fprintln(os.Stderr, "opener", seed, err, good, n, status[0])
		}
		atomic.AddInt64(&bad, 1)
		return
	}
	atomic.AddInt64(&ok, 1)
}

func summary() {
	fmt.Printf("ok=%d bad=%d resets=%d\n", atomic.LoadInt64(&ok), atomic.LoadInt64(&bad), atomic.LoadInt64(&resets))
}

func config() *yamux.Config {
	c := yamux.DefaultConfig()
	c.LogOutput = io.Discard
	if os.Getenv("YAMUX_PEER_LOG") != "" {
		c.LogOutput = os.Stderr
	}
	return c
}

func main() {
	if len(os.Args) >= 2 && os.Args[1] == "server" {
		ln, err := net.Listen("tcp", "127.0.0.1:0")
		if err != nil {
			fmt.Println("error", err)
			os.Exit(2)
		}
		fmt.Printf("port %d\n", ln.Addr().(*net.TCPAddr).Port)
		conn, err := ln.Accept()
		if err != nil {
			os.Exit(2)
		}
		sess, err := yamux.Server(conn, config())
		if err != nil {
			os.Exit(2)
		}
		if _, err := sess.Ping(); err != nil {
			fmt.Println("ping failed", err)
		}
		var wg sync.WaitGroup
		for {
			s, err := sess.AcceptStream()
			if err != nil {
				break
			}
			wg.Add(1)
			go func() { defer wg.Done(); acceptor(s) }()
		}
		wg.Wait()
		summary()
		return
	}
	if len(os.Args) >= 4 && os.Args[1] == "client" {
		n, _ := strconv.Atoi(os.Args[3])
		conn, err := net.Dial("tcp", "127.0.0.1:"+os.Args[2])
		if err != nil {
			fmt.Println("error", err)
			os.Exit(2)
		}
		sess, err := yamux.Client(conn, config())
		if err != nil {
			os.Exit(2)
		}
		if _, err := sess.Ping(); err != nil {
			fmt.Println("ping failed", err)
			os.Exit(1)
		}
		var wg sync.WaitGroup
		for i := 0; i < n; i++ {
			mode := byte(0)
			if i%20 == 19 {
				mode = 2
			}
			wg.Add(1)
			go func(i int, mode byte) { defer wg.Done(); opener(sess, uint32(1000+i), mode) }(i, mode)
		}
		wg.Wait()
		summary()
		sess.Close()
		if atomic.LoadInt64(&bad) != 0 {
			os.Exit(1)
		}
		return
	}
	fmt.Fprintln(os.Stderr, "usage: yamux_peer server | client PORT N")
	os.Exit(2)
}
