// Opening the client's socket: the name looked up and the connection made
// within one time limit, each failure in the words the C library uses
// ("Error connecting to HOST on port 4161: Connection refused").
using System;
using System.Diagnostics;
using System.Globalization;
using System.Net;
using System.Net.Sockets;
using System.Threading.Tasks;

namespace Vorx
{
    internal static class Connection
    {
        internal const int Port = 4161;
        // Room for the largest request (a body of 65535 bytes) and more, so
        // that a request goes out whole at once unless the server stops reading.
        private const int SendBufferBytes = 256 * 1024;

        // A connected, non-blocking socket to the first IPv4 address of host,
        // port 4161; limit may be Timeout.InfiniteTimeSpan. Throws
        // VorxConnectException.
        internal static Socket Open(string host, TimeSpan limit)
        {
            var clock = Stopwatch.StartNew();
            bool limited = limit != System.Threading.Timeout.InfiniteTimeSpan;
            IPAddress address;
            if (!IPAddress.TryParse(host, out address)) {
                Task<IPAddress[]> lookup;
                try {
                    lookup = Dns.GetHostAddressesAsync(host);
                } catch (Exception e) {
                    throw Failure(host, e);
                }
                bool done;
                try {
                    done = lookup.Wait(limited ? Milliseconds(limit) : System.Threading.Timeout.Infinite);
                } catch (AggregateException e) {
                    throw Failure(host, e.InnerException);
                }
                if (!done) {
                    // The lookup goes on in the background; its failure, if
                    // any, is seen here so that it is never reported unseen.
                    lookup.ContinueWith(t => t.Exception, TaskContinuationOptions.OnlyOnFaulted);
                    throw TimedOut(host, "the name lookup", limit);
                }
                address = Array.Find(lookup.Result, a => a.AddressFamily == AddressFamily.InterNetwork);
                if (address == null) throw Failure(host, SocketError.NoData);
            }
            if (address.AddressFamily != AddressFamily.InterNetwork) throw Failure(host, SocketError.HostNotFound);

            Socket socket = null;
            try {
                // Fails too, when no descriptor is left.
                socket = new Socket(AddressFamily.InterNetwork, SocketType.Stream, ProtocolType.Tcp);
                socket.Blocking = false;
                socket.NoDelay = true;
                socket.SendBufferSize = SendBufferBytes;
                try {
                    socket.Connect(new IPEndPoint(address, Port));
                    return socket;
                } catch (SocketException e) {
                    if (e.SocketErrorCode != SocketError.WouldBlock && e.SocketErrorCode != SocketError.InProgress)
                        throw Failure(host, e.SocketErrorCode);
                }
                // Writable once connected; a failure shows as an error (the
                // only sign on Windows) or as writable with SO_ERROR set.
                for (;;) {
                    long left = limited ? (long)(limit - clock.Elapsed).TotalMilliseconds : 1000;
                    if (left <= 0) throw TimedOut(host, "the connection", limit);
                    var writable = new System.Collections.Generic.List<Socket> {socket};
                    var failed = new System.Collections.Generic.List<Socket> {socket};
                    Socket.Select(null, writable, failed, (int)Math.Min(left, 1000) * 1000);
                    if (writable.Count == 0 && failed.Count == 0) continue;
                    var error = (SocketError)(int)socket.GetSocketOption(SocketOptionLevel.Socket, SocketOptionName.Error);
                    if (error != SocketError.Success) throw Failure(host, error);
                    if (failed.Count > 0) throw Failure(host, SocketError.ConnectionRefused);
                    return socket;
                }
            } catch (Exception e) {
                if (socket != null) socket.Close();
                if (e is VorxConnectException) throw;
                throw Failure(host, e);
            }
        }

        private static int Milliseconds(TimeSpan span)
        {
            return (int)Math.Min(Math.Ceiling(span.TotalMilliseconds), int.MaxValue);
        }

        private static VorxConnectException Failure(string host, Exception e)
        {
            var socketError = e as SocketException;
            if (socketError != null) return Failure(host, socketError.SocketErrorCode);
            return new VorxConnectException(Prefix(host) + ": " + e.Message);
        }

        private static VorxConnectException Failure(string host, SocketError error)
        {
            return new VorxConnectException(Prefix(host) + ": " + Words(error));
        }

        private static VorxConnectException TimedOut(string host, string what, TimeSpan limit)
        {
            return new VorxConnectException(Prefix(host) + ": " + Words(SocketError.TimedOut) + " (" + what + " took longer than " +
                                            limit.TotalSeconds.ToString("0.###", CultureInfo.InvariantCulture) + " s)");
        }

        private static string Prefix(string host)
        {
            return "Error connecting to " + host + " on port " + Port;
        }

        // What strerror (or hstrerror) says on Linux, as the C library says
        // it on every platform; the runtime's own text for anything else.
        internal static string Words(SocketError error)
        {
            switch (error) {
                case SocketError.ConnectionRefused: return "Connection refused";
                case SocketError.TimedOut: return "Connection timed out";
                case SocketError.ConnectionReset: return "Connection reset by peer";
                case SocketError.ConnectionAborted: return "Software caused connection abort";
                case SocketError.HostUnreachable: return "No route to host";
                case SocketError.HostDown: return "Host is down";
                case SocketError.NetworkUnreachable: return "Network is unreachable";
                case SocketError.NetworkDown: return "Network is down";
                case SocketError.AddressNotAvailable: return "Cannot assign requested address";
                case SocketError.AccessDenied: return "Permission denied";
                case SocketError.TooManyOpenSockets: return "Too many open files";
                case SocketError.NoBufferSpaceAvailable: return "No buffer space available";
                case SocketError.Shutdown: return "Broken pipe";
                case SocketError.HostNotFound: return "Unknown host";
                case SocketError.TryAgain: return "Host name lookup failure";
                case SocketError.NoRecovery: return "Unknown server error";
                case SocketError.NoData: return "No address associated with name";
                default: return new SocketException((int)error).Message;
            }
        }
    }
}
