// A yamux peer built on the reference library, so our sessions are proven
// against an implementation we did not write. It dials the test, runs one
// session in the role it is told, and serves every stream by its first byte:
//
//	'E' echo until EOF, then close
//	'B' n (8 bytes, big-endian): send n bytes of the pattern while reading and
//	    checking n from the other side, then one byte 'Y' or 'N'
//	'R' read until an error, then open a stream that says "R:" and the error
//	'O' m (4 bytes): open m streams at once, each sending 100 000 bytes and
//	    reading the echo back; then write "O:ok" or the first fault
//	'X' exit at once, without closing anything
package main

import (
	"bytes"
	"encoding/binary"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
)

func pattern(i uint64) byte { return byte(i * 7 % 251) }

func bulk(s net.Conn) {
	var nb [8]byte
	if _, err := io.ReadFull(s, nb[:]); err != nil {
		return
	}
	n := binary.BigEndian.Uint64(nb[:])
	okc := make(chan bool, 1)
	go func() {
		// Start late, so the other side's writes fill our window first.
		time.Sleep(300 * time.Millisecond)
		buf := make([]byte, 32768)
		var got uint64
		for got < n {
			m, err := s.Read(buf)
			for j := 0; j < m; j++ {
				if buf[j] != pattern(got+uint64(j)) {
					okc <- false
					return
				}
			}
			got += uint64(m)
			if err != nil {
				break
			}
		}
		okc <- got == n
	}()
	buf := make([]byte, 65536)
	var sent uint64
	for sent < n {
		m := uint64(len(buf))
		if n-sent < m {
			m = n - sent
		}
		for j := uint64(0); j < m; j++ {
			buf[j] = pattern(sent + j)
		}
		if _, err := s.Write(buf[:m]); err != nil {
			return
		}
		sent += m
	}
	if <-okc {
		s.Write([]byte{'Y'})
	} else {
		s.Write([]byte{'N'})
	}
	s.Close()
}

func opener(sess *yamux.Session, s net.Conn) {
	var mb [4]byte
	if _, err := io.ReadFull(s, mb[:]); err != nil {
		return
	}
	m := int(binary.BigEndian.Uint32(mb[:]))
	var wg sync.WaitGroup
	var mu sync.Mutex
	fault := ""
	want := bytes.Repeat([]byte("0123456789"), 10000)
	for i := 0; i < m; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			st, err := sess.Open()
			if err == nil {
				// The reference library reads nothing more once its own side has
				// closed, so it closes only after reading the echo.
				go st.Write(want)
				got := make([]byte, len(want))
				if _, err = io.ReadFull(st, got); err == nil && !bytes.Equal(got, want) {
					err = fmt.Errorf("echo differs")
				}
				st.Close()
			}
			if err != nil {
				mu.Lock()
				if fault == "" {
					fault = err.Error()
				}
				mu.Unlock()
			}
		}()
	}
	wg.Wait()
	if fault == "" {
		fault = "ok"
	}
	s.Write([]byte("O:" + fault))
	s.Close()
}

func serve(sess *yamux.Session, s net.Conn) {
	var c [1]byte
	if _, err := io.ReadFull(s, c[:]); err != nil {
		return
	}
	switch c[0] {
	case 'E':
		io.Copy(s, s)
		s.Close()
	case 'B':
		bulk(s)
	case 'R':
		buf := make([]byte, 4096)
		var err error
		for err == nil {
			_, err = s.Read(buf)
		}
		if back, e := sess.Open(); e == nil {
			back.Write([]byte("R:" + err.Error()))
			back.Close()
		}
	case 'O':
		opener(sess, s)
	case 'X':
		os.Exit(3)
	}
}

func main() {
	addr := flag.String("addr", "", "where the test listens")
	client := flag.Bool("client", false, "take the client role")
	keepAlive := flag.Duration("keepalive", 0, "keep-alive interval (0: off)")
	timeout := flag.Duration("timeout", 10*time.Second, "how long a ping's answer or a write may take")
	window := flag.Uint("window", 256*1024, "largest stream window")
	flag.Parse()
	conn, err := net.Dial("tcp", *addr)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	cfg := yamux.DefaultConfig()
	cfg.EnableKeepAlive = *keepAlive > 0
	if *keepAlive > 0 {
		cfg.KeepAliveInterval = *keepAlive
	}
	cfg.ConnectionWriteTimeout = *timeout
	cfg.MaxStreamWindowSize = uint32(*window)
	cfg.LogOutput = os.Stderr
	var sess *yamux.Session
	if *client {
		sess, err = yamux.Client(conn, cfg)
	} else {
		sess, err = yamux.Server(conn, cfg)
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	for {
		s, err := sess.Accept()
		if err != nil {
			os.Exit(0)
		}
		go serve(sess, s)
	}
}
