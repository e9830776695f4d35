// An independent Noise NK peer (github.com/flynn/noise) for the carrier interop tests.
//
//	noise_peer exit                  listens on 127.0.0.1:0, prints "<port> <static public key hex>",
//	                                 serves one carrier: HTTP upgrade, NK responder, then echoes every
//	                                 transport message back (the hello included)
//	noise_peer dial <port> <keyhex> <count>
//	                                 framed NK initiator without the upgrade: sends <count> messages of
//	                                 growing size, expects each echoed, exits 0 when all matched
package main

import (
	"bufio"
	"bytes"
	"crypto/rand"
	"encoding/binary"
	"encoding/hex"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"strings"

	"github.com/flynn/noise"
)

var suite = noise.NewCipherSuite(noise.DH25519, noise.CipherChaChaPoly, noise.HashBLAKE2s)

func readFrame(r io.Reader) ([]byte, error) {
	var l [2]byte
	if _, err := io.ReadFull(r, l[:]); err != nil {
		return nil, err
	}
	b := make([]byte, binary.BigEndian.Uint16(l[:]))
	_, err := io.ReadFull(r, b)
	return b, err
}

func writeFrame(w io.Writer, b []byte) error {
	var l [2]byte
	binary.BigEndian.PutUint16(l[:], uint16(len(b)))
	if _, err := w.Write(append(l[:], b...)); err != nil {
		return err
	}
	return nil
}

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, format+"\n", args...)
	os.Exit(1)
}

func exit() {
	kp, err := suite.GenerateKeypair(rand.Reader)
	if err != nil {
		fail("keypair: %v", err)
	}
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fail("listen: %v", err)
	}
	fmt.Printf("%d %s\n", ln.Addr().(*net.TCPAddr).Port, hex.EncodeToString(kp.Public))
	os.Stdout.Sync()
	c, err := ln.Accept()
	if err != nil {
		fail("accept: %v", err)
	}
	defer c.Close()
	r := bufio.NewReader(c)
	for {
		line, err := r.ReadString('\n')
		if err != nil {
			fail("request: %v", err)
		}
		if line == "\r\n" {
			break
		}
	}
	if _, err := c.Write([]byte("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")); err != nil {
		fail("reply: %v", err)
	}
	hs, err := noise.NewHandshakeState(noise.Config{CipherSuite: suite, Pattern: noise.HandshakeNK, StaticKeypair: kp})
	if err != nil {
		fail("handshake state: %v", err)
	}
	m1, err := readFrame(r)
	if err != nil {
		fail("msg1: %v", err)
	}
	if _, _, _, err := hs.ReadMessage(nil, m1); err != nil {
		fail("msg1: %v", err)
	}
	m2, recv, send, err := hs.WriteMessage(nil, nil)
	if err != nil {
		fail("msg2: %v", err)
	}
	if err := writeFrame(c, m2); err != nil {
		fail("msg2: %v", err)
	}
	for {
		f, err := readFrame(r)
		if err == io.EOF {
			return
		}
		if err != nil {
			fail("frame: %v", err)
		}
		p, err := recv.Decrypt(nil, nil, f)
		if err != nil {
			fail("decrypt: %v", err)
		}
		out, err := send.Encrypt(nil, nil, p)
		if err != nil {
			fail("encrypt: %v", err)
		}
		if err := writeFrame(c, out); err != nil {
			fail("write: %v", err)
		}
	}
}

func dial(port, keyHex, countText string) {
	key, err := hex.DecodeString(keyHex)
	if err != nil {
		fail("key: %v", err)
	}
	count, _ := strconv.Atoi(countText)
	c, err := net.Dial("tcp", "127.0.0.1:"+port)
	if err != nil {
		fail("dial: %v", err)
	}
	defer c.Close()
	hs, err := noise.NewHandshakeState(noise.Config{CipherSuite: suite, Pattern: noise.HandshakeNK, Initiator: true, PeerStatic: key})
	if err != nil {
		fail("handshake state: %v", err)
	}
	m1, _, _, err := hs.WriteMessage(nil, nil)
	if err != nil {
		fail("msg1: %v", err)
	}
	if err := writeFrame(c, m1); err != nil {
		fail("msg1: %v", err)
	}
	m2, err := readFrame(c)
	if err != nil {
		fail("msg2: %v", err)
	}
	payload, send, recv, err := hs.ReadMessage(nil, m2)
	if err != nil {
		fail("msg2: %v", err)
	}
	if len(payload) != 0 {
		fail("msg2 payload: %q", payload)
	}
	for i := 0; i < count; i++ {
		msg := []byte(strings.Repeat(fmt.Sprintf("m%d|", i), 1+i%7*50))
		if i == count-1 {
			msg = bytes.Repeat([]byte{0xA5}, 65519)
		}
		out, err := send.Encrypt(nil, nil, msg)
		if err != nil {
			fail("encrypt: %v", err)
		}
		if err := writeFrame(c, out); err != nil {
			fail("write: %v", err)
		}
		f, err := readFrame(c)
		if err != nil {
			fail("read %d: %v", i, err)
		}
		p, err := recv.Decrypt(nil, nil, f)
		if err != nil {
			fail("decrypt %d: %v", i, err)
		}
		if !bytes.Equal(p, msg) {
			fail("echo %d differs", i)
		}
	}
	fmt.Println("ok")
}

func main() {
	if len(os.Args) >= 2 && os.Args[1] == "exit" {
		exit()
		return
	}
	if len(os.Args) == 5 && os.Args[1] == "dial" {
		dial(os.Args[2], os.Args[3], os.Args[4])
		return
	}
	fail("usage: noise_peer exit | noise_peer dial <port> <keyhex> <count>")
}
