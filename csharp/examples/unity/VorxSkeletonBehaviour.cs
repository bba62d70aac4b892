// A Unity component that shows the skeleton a VORX server streams: one
// GameObject a joint, in the skeleton's hierarchy under this object, each
// given its local position and rotation every frame, so that a rig bound to
// those transforms follows. Put the binding's .cs files and the native library
// in the project (see csharp/README.md), add this to an empty GameObject,
// press Play. When the server goes away it connects again every
// reconnectSeconds.
//
// Everything happens in Update on Unity's main thread: Poll raises the
// client's events there, nothing runs in the background, nothing is allocated
// per frame, and a connect attempt waits at most connectTimeoutSeconds.
using System;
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
    [Tooltip("The longest a connect attempt may hold the frame, in seconds.")]
    public float connectTimeoutSeconds = 0.25f;

    private Vorx.Client _client;
    private Vorx.Skeleton _skeleton;
    private Transform[] _joints = new Transform[0];
    private float[] _values = new float[0];
    private float[] _localPositions = new float[0];
    private float[] _localRotations = new float[0];
    private bool _haveValues;
    private float _nextAttempt;

    private void OnEnable()
    {
        _client = new Vorx.Client();
        _client.ErrorOccurred += message => Debug.LogWarning("VORX: " + message);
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
        Rebuild(null);
    }

    private void Update()
    {
        if (_client == null) return;
        if (!_client.IsActive) {
            // The last pose stays in place until the server is back.
            if (Time.realtimeSinceStartup < _nextAttempt) return;
            _nextAttempt = Time.realtimeSinceStartup + reconnectSeconds;
            try {
                _client.Connect(host, TimeSpan.FromSeconds(Math.Max(connectTimeoutSeconds, 0.01f)));
            } catch (Vorx.VorxConnectException e) {
                Debug.LogWarning("VORX: " + e.Message);
                return;
            }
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
