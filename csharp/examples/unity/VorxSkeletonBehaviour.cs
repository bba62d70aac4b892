// A Unity component that shows the skeleton a VORX server streams: one
// GameObject a joint, in the skeleton's hierarchy under this object, moved
// every frame. Put the binding's .cs files and the native library in the
// project (see csharp/README.md), add this to an empty GameObject, press Play.
//
// Everything happens in Update on Unity's main thread: Poll raises the
// client's events there, nothing runs in the background, and nothing is
// allocated per frame.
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

    private Vorx.Client _client;
    private Vorx.Skeleton _skeleton;
    private Transform[] _joints = new Transform[0];
    private float[] _values = new float[0];
    private float[] _positions = new float[0];
    private bool _haveValues;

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
        try {
            _client.Connect(host);
        } catch (Vorx.VorxConnectException e) {
            Debug.LogWarning("VORX: " + e.Message);
        }
    }

    private void OnDisable()
    {
        if (_client != null) _client.Dispose();
        _client = null;
        Rebuild(null);
    }

    private void Update()
    {
        if (_client == null || !_client.IsActive) return;
        _client.Poll();
        if (_skeleton == null) return;
        if (useSampler && _client.Sample(Time.deltaTime, _values) == _values.Length) _haveValues = true;
        if (!_haveValues) return;
        _skeleton.WorldPositions(_values, _positions);
        // Only positions move, so a joint's local position is the difference
        // to its parent's (mirrored in x: the stream is right-handed, Unity
        // left-handed).
        for (int j = 0; j < _joints.Length; ++j) {
            int parent = _skeleton.Joints[j].ParentIndex;
            Vector3 local = Position(j);
            if (parent >= 0) local = local - Position(parent);
            _joints[j].localPosition = local;
        }
    }

    private Vector3 Position(int joint)
    {
        return new Vector3(-_positions[3 * joint], _positions[3 * joint + 1], _positions[3 * joint + 2]) * scale;
    }

    // A new skeleton (null: none): new GameObjects, and arrays of its size.
    private void Rebuild(Vorx.Skeleton skeleton)
    {
        foreach (Transform joint in _joints) Destroy(joint.gameObject);
        _skeleton = skeleton;
        int n = skeleton == null ? 0 : skeleton.Joints.Count;
        _joints = new Transform[n];
        _positions = new float[3 * n];
        _values = new float[skeleton == null ? 0 : skeleton.ChannelCount];
        _haveValues = false;
        for (int j = 0; j < n; ++j) _joints[j] = new GameObject(skeleton.Joints[j].Name).transform;
        for (int j = 0; j < n; ++j) {
            int parent = skeleton.Joints[j].ParentIndex;
            _joints[j].SetParent(parent >= 0 && parent != j ? _joints[parent] : transform, false);
        }
    }
}
