// A Go server for the tests, built static (CGO_ENABLED=0) and with cgo: Go makes the bind system
// call itself either way.
//   serve ADDR           listen on ADDR (":80" is the dual-stack wildcard) and greet each client
//   parallel PORT COUNT  COUNT goroutines, each on a thread of its own, listen on 127.0.0.1 at
//                        PORT, PORT+1, ... all at once; prints one line each
package main

import (
	"fmt"
	"net"
	"os"
	"runtime"
	"strconv"
	"sync"
)

func serve(address string) {
	listener, err := net.Listen("tcp", address)
	if err != nil {
		fmt.Println(err)
		os.Exit(1)
	}
	fmt.Println("serving")
	for {
		client, err := listener.Accept()
		if err != nil {
			continue
		}
		client.Write([]byte("hello from go\n"))
		client.Close()
	}
}

func parallel(first, count int) {
	results := make([]string, count)
	start := make(chan struct{})
	var ready, done sync.WaitGroup
	for i := 0; i < count; i++ {
		ready.Add(1)
		done.Add(1)
		go func(i int) {
			defer done.Done()
			runtime.LockOSThread()
			ready.Done()
			<-start
			listener, err := net.Listen("tcp", fmt.Sprintf("127.0.0.1:%d", first+i))
			if err != nil {
				results[i] = err.Error()
				return
			}
			results[i] = "listening on " + listener.Addr().String()
		}(i)
	}
	ready.Wait()
	close(start)
	done.Wait()
	for _, result := range results {
		fmt.Println(result)
	}
}

func main() {
	if len(os.Args) == 3 && os.Args[1] == "serve" {
		serve(os.Args[2])
	}
	if len(os.Args) == 4 && os.Args[1] == "parallel" {
		first, _ := strconv.Atoi(os.Args[2])
		count, _ := strconv.Atoi(os.Args[3])
		parallel(first, count)
		return
	}
	os.Exit(64)
}
