// A Unity component that shows the skeleton a VORX server streams: one
// GameObject a joint, in the skeleton's hierarchy under this object, each
// given its local position and rotation every frame, so that a rig bound to
// those transforms follows. Install the package (see csharp/README.md), add
// this to an empty GameObject, press Play. When the server goes away, or
// accepts and says nothing, it connects again every reconnectSeconds and
// keeps the last pose meanwhile.
//
// Everything happens in Update on Unity's main thread, and nothing there
// waits for the network: the connect runs in the background (ConnectAsync),
// Poll hands the client what has arrived and raises its events, nothing is
// allocated per frame.
using System;
using System.Threading.Tasks;
using UnityEngine;

public class VorxSkeletonBehaviour : MonoBehaviour
{
    [Tooltip("The server's host name or address (port 4161).")]
    public string host = "127.0.0.1";
    [Tooltip("Metres a unit of the stream: 0.01 for centimetres.")]
    public float scale = 0.01f;
    [Tooltip("Draw values from the client's sampler at Unity's frame rate instead of showing the last frame received.")]
    public bool useSampler = true;
    [Tooltip("Seconds between connect attempts while not connected.")]
    public float reconnectSeconds = 1f;
    [Tooltip("The longest a connect attempt may take, in seconds (it runs in the background).")]
    public float connectTimeoutSeconds = 2f;
    [Tooltip("The longest the server may take to answer a connection, in seconds.")]
    public float headerTimeoutSeconds = 3f;

    private Vorx.Client _client;
    private Task _connecting;
    private Vorx.Skeleton _skeleton;
    private Transform[] _joints = new Transform[0];
    private float[] _values = new float[0];
    private float[] _localPositions = new float[0];
    private float[] _localRotations = new float[0];
    private bool _haveValues;
    private float _nextAttempt;
    // A server that accepts and says nothing is told once, until one answers.
    private bool _silenceTold;

    private void OnEnable()
    {
        _client = new Vorx.Client();
        _client.ErrorOccurred += message => {
            if (message.StartsWith("No header from server")) {
                if (_silenceTold) return;
                _silenceTold = true;
                message += " Trying again every " + reconnectSeconds + " s.";
            }
            Debug.LogWarning("VORX: " + message);
        };
        _client.ConnectionEstablished += () => _silenceTold = false;
        _client.OnLineChanged += onLine => {
            if (onLine && !_client.IsStreaming) _client.BeginStreaming();
        };
        _client.SkeletonChanged += Rebuild;
        // The client reuses frame.Values: copy it into an array of our own.
        _client.FrameReceived += frame => {
            if (frame.Values.Length != _values.Length) return;
            Array.Copy(frame.Values, _values, _values.Length);
            _haveValues = true;
        };
        _client.SamplingEnabled = useSampler;
        _nextAttempt = 0f;
    }

    private void OnDisable()
    {
        if (_client != null) _client.Dispose();
        _client = null;
        _connecting = null;
        Rebuild(null);
    }

    private void Update()
    {
        if (_client == null) return;
        if (_connecting != null && _connecting.IsCompleted) {
            if (_connecting.IsFaulted) Debug.LogWarning("VORX: " + _connecting.Exception.InnerException.Message);
            _connecting = null;
        }
        if (!_client.IsActive) {
            // The last pose stays in place until the server is back.
            if (Time.realtimeSinceStartup < _nextAttempt) return;
            _nextAttempt = Time.realtimeSinceStartup + reconnectSeconds;
            try {
                _client.HeaderTimeout = Seconds(headerTimeoutSeconds);
                _connecting = _client.ConnectAsync(host, Seconds(connectTimeoutSeconds));
            } catch (ArgumentException e) {
                Debug.LogWarning("VORX: " + e.Message);
            }
            return;
        }
        _client.Poll();
        if (_skeleton == null) return;
        if (useSampler && _client.Sample(Time.deltaTime, _values) == _values.Length) _haveValues = true;
        if (!_haveValues) return;
        _skeleton.Pose(_values, _localPositions, _localRotations, null, null);
        for (int j = 0; j < _joints.Length; ++j) {
            _joints[j].localPosition = VorxToUnity.Position(_localPositions, j) * scale;
            _joints[j].localRotation = VorxToUnity.Rotation(_localRotations, j);
        }
    }

    private static TimeSpan Seconds(float seconds)
    {
        return TimeSpan.FromSeconds(Math.Max(seconds, 0.01f));
    }

    // A new skeleton (null: none): new GameObjects, and arrays of its size.
    private void Rebuild(Vorx.Skeleton skeleton)
    {
        foreach (Transform joint in _joints) Destroy(joint.gameObject);
        _skeleton = skeleton;
        int n = skeleton == null ? 0 : skeleton.Joints.Count;
        _joints = new Transform[n];
        _localPositions = new float[3 * n];
        _localRotations = new float[4 * n];
        _values = new float[skeleton == null ? 0 : skeleton.ChannelCount];
        _haveValues = false;
        for (int j = 0; j < n; ++j) _joints[j] = new GameObject(skeleton.Joints[j].Name).transform;
        // ParentIndex always forms a tree: a cycle of parents is cut.
        for (int j = 0; j < n; ++j) {
            int parent = skeleton.Joints[j].ParentIndex;
            _joints[j].SetParent(parent >= 0 ? _joints[parent] : transform, false);
        }
    }
}

// The stream's frame is right-handed and Unity's left-handed, both with y up:
// mirroring x takes one to the other. Every value goes through here.
public static class VorxToUnity
{
    // Point 3 j .. 3 j + 2 of xyz.
    public static Vector3 Position(float[] xyz, int j)
    {
        return new Vector3(-xyz[3 * j], xyz[3 * j + 1], xyz[3 * j + 2]);
    }

    // Quaternion 4 j .. 4 j + 3 of xyzw (x y z w). A rotation seen in the
    // mirror turns the other way about the mirrored axis: (x, y, z, w)
    // becomes (-(-x), -y, -z, w).
    public static Quaternion Rotation(float[] xyzw, int j)
    {
        return new Quaternion(xyzw[4 * j], -xyzw[4 * j + 1], -xyzw[4 * j + 2], xyzw[4 * j + 3]);
    }
}
